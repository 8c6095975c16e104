/*
 * Polls the train's TCMS over SNMP for a validity flag and a speed. Each valid, parsable speed
 * goes onto the speed queue, sets a speed gauge and, when an IT address was found, is sent to IT.
 * Start creates the client and two jthreads that share its speed queue: one runs the derived
 * near-stop task and the other subscribes to the symbols and runs the SNMP get loop. The poll
 * thread stores the loop's error under the mutex and then sets the polling-ended flag; Stop
 * requests both threads to stop and joins them.
 */
#include "hal/flirttcmsclient/flirt_tcms_client.h"

#include "chainmonitoring/chain_monitoring.h"
#include "hal/flirttcmsclient/derived_near_stop_task.h"
#include "hal/flirttcmsclient/speed_body.h"
#include "itclient/sender.h"
#include "logging/logging.h"
#include "rollingstock/rollingstock.h"

namespace quarion::hal::flirttcmsclient {

namespace {

const logging::Entry& DeviceLogger() {
  static const logging::Entry log = logging::Entry().WithField("device", "tcms");
  return log;
}

// All three rejection paths in the action log with this one spec.
const logging::DupliSpec& FailSpec() {
  static const logging::DupliSpec dupli{"fail", logging::Level::kError, logging::Level::kWarning};
  return dupli;
}

}  // namespace

void SubscribeToSpeedValues(easysnmp::EasySNMP& easy, const std::string& rolling_stock_number, SpeedQueue& speeds,
                            std::stop_token stop, const util::Clock& clock) {
  const logging::Entry speed_log = DeviceLogger().WithField("sensor", "speedoverground");
  // The pointer is shared with the IT sender and copied into the action, so the deduplicator lives
  // as long as the subscription.
  auto dedup = std::make_shared<logging::LogDeduplicator>();
  // Made once: the IT address is read from the environment at subscription time.
  itclient::HTTPSendFunction post;
  auto sender = itclient::NewHTTPPUTSender("IT_SPEEDOVERGROUND_URL", "/v1/rollingstockspeedoverground",
                                           DeviceLogger(), dedup);
  if (sender.ok()) {
    post = std::move(sender.value());
  } else {
    speed_log.WithError(sender.error()).Warn("No IT address for the speed; speeds are not sent to IT.");
  }

  // `speeds` and `clock` are captured by reference and must outlive the subscription; `post` is
  // copied and stays empty when no IT address was found.
  auto action = [speed_log, dedup, post, rolling_stock_number, &speeds, stop,
                 &clock](const std::vector<easysnmp::Value>& values) {
    // values[0] is the validity symbol and values[1] the speed, in the order given to
    // SubscribeToSymbols.
    if (values.size() < 2) {
      dedup->Log(speed_log.WithField("values", easysnmp::ToString(values)), FailSpec(),
                 {"Speed values incomplete in the TCMS's answer. Ignoring measurement."});
      return;
    }
    // Only a validity number of exactly 1 accepts the reading; a 0, for example, drops it.
    if (values[0].number_value != 1) {
      dedup->Log(speed_log.WithField("values", easysnmp::ToString(values)), FailSpec(),
                 {"Speed value marked as invalid in im0vstValid. Ignoring measurement."});
      return;
    }
    speed_log.Debugf("Received speed value %s", values[1].string_value.c_str());
    std::optional<double> speed = ParseSpeed(values[1].string_value);
    if (!speed) {
      dedup->Log(speed_log.WithField("values", easysnmp::ToString(values)), FailSpec(),
                 {"Failed to parse speed value as float. Ignoring measurement."});
      return;
    }
    // When the push fails, the gauge and the IT send are skipped too, so all outputs see the same
    // speeds.
    if (!speeds.Push(SpeedOverGroundMeasurement{*speed, clock.Now()}, stop)) return;
    if (auto gauge = chainmonitoring::Get()->Gauge("SpeedOverGround", "Total")) gauge->SetValue(*speed);
    if (post) {
      // The send function logs and counts its own outcome.
      (void)post(BuildSpeedOverGroundForIT(rolling_stock_number, *speed, clock), "SpeedOverGround");
    }
  };
  easy.SubscribeToSymbols({kValidSymbol, kSpeedSymbol}, std::move(action));
}

void FlirtTCMSClient::Stop() {
  // Both stops are requested before either join, so the two threads wind down together.
  poll_.request_stop();
  derived_.request_stop();
  if (poll_.joinable()) poll_.join();
  if (derived_.joinable()) derived_.join();
}

util::Error FlirtTCMSClient::PollError() const {
  // The poll thread writes poll_error_ under this mutex.
  std::lock_guard lock(mu_);
  return poll_error_;
}

std::unique_ptr<FlirtTCMSClient> Start(Options options) {
  const std::string rsu = rollingstock::GetRollingStockNumber();
  easysnmp::ClientSettings settings = easysnmp::InitStadlerFlirtSNMPClient();
  if (options.adjust_client) options.adjust_client(settings);
  logging::Logger().WithField("hal", "tcms").Infof("Starting FLIRT TCMS client. Connecting to host [%s].",
                                                   settings.target.c_str());
  // The poll lambda captures this reference, so an injected clock must outlive the client.
  const util::Clock& clock = options.clock ? *options.clock : util::SystemClock();
  DerivedNearStopTask derived = options.derived_near_stop ? options.derived_near_stop : RunDerivedNearStopTask;

  // Both threads use c->speeds_ through the raw pointer, so the client must stay alive until they
  // are joined.
  auto client = std::unique_ptr<FlirtTCMSClient>(new FlirtTCMSClient());
  FlirtTCMSClient* c = client.get();
  c->derived_ = std::jthread([c, rsu, derived](std::stop_token stop) { derived(stop, rsu, c->speeds_); });
  c->poll_ = std::jthread([c, rsu, settings, options, &clock](std::stop_token stop) {
    easysnmp::EasySNMP easy;
    SubscribeToSpeedValues(easy, rsu, c->speeds_, stop, clock);
    easysnmp::LoopOptions loop{options.mib_directory, options.failure_pause, stop};
    // Blocks this thread until the loop returns; its error is then kept for PollError.
    util::Error err = easy.StartSNMPGetLoop(settings, options.interval, loop);
    {
      std::lock_guard lock(c->mu_);
      c->poll_error_ = err;
    }
    // Set only after the error is stored.
    c->polling_ended_.store(true);
  });
  return client;
}

}  // namespace quarion::hal::flirttcmsclient
