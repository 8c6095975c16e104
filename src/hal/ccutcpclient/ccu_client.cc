/*
 * Starts and runs the CCU GNSS clients. StartCCUClients picks the antennas from the rolling
 * stock's master data and starts one task per antenna, each running StartTCPClientLoop until its
 * stop token fires. The loop makes one connection per turn through a circuit breaker, logs
 * failures through a deduplicator kept across turns, and waits the configured interval between
 * turns. StartTCPClient resolves and dials the CCU, feeds each byte to a framer and each framed
 * sentence to a bundler, whose measurements go to the shared GNSS queue. A stop shows up as
 * kErrStopped from any step and ends the task without a failure record.
 */
#include "hal/ccutcpclient/ccu_client.h"

#include <algorithm>
#include <cctype>

#include "hal/ccutcpclient/bundler.h"
#include "hal/ccutcpclient/framer.h"
#include "hal/ccutcpclient/tcp_conn.h"
#include "masterdata/masterdata.h"
#include "rollingstock/rollingstock.h"
#include "util/cancel.h"
#include "util/format.h"

namespace quarion::hal::ccutcpclient {
namespace {

std::string ToUpper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string StateText(circuitbreaker::State s) {
  switch (s) {
    case circuitbreaker::State::kClosed:
      return "closed";
    case circuitbreaker::State::kHalfOpen:
      return "half-open";
    case circuitbreaker::State::kOpen:
      return "open";
  }
  // Reached only for a value outside the three named states, which is then shown by its number.
  return util::Sprintf("unknown state: %d", static_cast<int>(s));
}

}  // namespace

const logging::Entry& PackageLogger() {
  static const logging::Entry log = logging::Entry().WithField("hal", "ccu");
  return log;
}

// Asking every task to stop before joining any lets them all wind down at once instead of one
// after another.
void CCUClients::Stop() {
  for (auto& t : tasks_) t.request_stop();
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
}

void CircuitBreakerStateChanged(const logging::Entry& logger, const std::string& name, circuitbreaker::State from,
                                circuitbreaker::State to) {
  using circuitbreaker::State;
  logger.Tracef("Current %s circuit breaker state: %s, previous circuit breaker state: %s", name.c_str(),
                StateText(to).c_str(), StateText(from).c_str());
  // Only these three transitions get a debug record; any other change gets just the trace record
  // above.
  if ((from == State::kClosed || from == State::kHalfOpen) && to == State::kOpen) {
    logger.Debugf("%s circuit breaker has been opened, backing off", name.c_str());
  } else if (from == State::kOpen && to == State::kHalfOpen) {
    logger.Debugf("%s circuit breaker has been half-opened, attempting to send", name.c_str());
  } else if ((from == State::kHalfOpen || from == State::kOpen) && to == State::kClosed) {
    logger.Debugf("%s circuit breaker has been closed, resuming sending", name.c_str());
  }
}

util::Error StartTCPClient(std::stop_token stop, const std::string& ccu_host, int port, const std::string& antenna,
                           const std::string& rsu, util::Duration read_timeout, logging::LogDeduplicator& ld,
                           const logging::Entry& logger, GNSSQueue& gnss_stream, uint64_t* delivered) {
  // Reset first, so the caller's counter reflects only this connection even when resolving or
  // dialling fails.
  if (delivered != nullptr) *delivered = 0;
  const std::string target = util::Sprintf("%s:%d", ccu_host.c_str(), port);
  PackageLogger().WithField("antenna", antenna).Debug("ResolveTCPAddr");
  auto address = TcpConn::Resolve(ccu_host, port);
  if (!address.ok()) return util::WrapText(address.error(), "resolve TCP: " + address.error().Text());

  PackageLogger().WithField("antenna", antenna).Debugf("DialTCP [%s]", address->c_str());
  auto conn = TcpConn::Dial(*address, stop);
  if (!conn.ok()) {
    // A stop during dialling is returned bare so the loop can recognise it with util::Is and end
    // without counting a failure.
    if (util::Is(conn.error(), kErrStopped)) return kErrStopped;
    return util::WrapText(conn.error(), "dial failed: " + conn.error().Text());
  }

  // The state of this connection only: nothing carries over a reconnection.
  SentenceFramer framer;
  NMEABundler bundler(antenna, rsu, logger, ld, [&](streams::gnss::Measurement m) {
    if (!gnss_stream.Push(std::move(m), stop)) return false;
    if (delivered != nullptr) ++*delivered;
    return true;
  });
  logger.Debugf("Connected to %s for %s. Start reading data.", target.c_str(), antenna.c_str());

  // There is no normal exit: the connection ends only with a read error, a stop, or the sink
  // giving up.
  while (true) {
    // Taken before the read so the error text says what was awaited when the byte failed.
    const bool checksum = framer.AwaitingChecksum();
    auto byte = conn->ReadByte(read_timeout, stop);
    if (!byte.ok()) {
      if (util::Is(byte.error(), kErrStopped)) return kErrStopped;
      const char* fmt = checksum ? "failed to read checksum from server %s: %s" : "failed to read char from server %s: %s";
      return util::WrapText(byte.error(), util::Sprintf(fmt, target.c_str(), byte.error().Text().c_str()));
    }
    switch (framer.Feed(*byte)) {
      case SentenceFramer::Outcome::kNone:
        break;
      case SentenceFramer::Outcome::kDiscarded:
        logger.Debugf("Discarding NMEA text longer than %zu bytes", SentenceFramer::kMaxTextLength);
        break;
      case SentenceFramer::Outcome::kSentence:
        if (!bundler.Handle(framer.Text())) return kErrStopped;
        break;
    }
  }
}

void StartTCPClientLoop(std::stop_token stop, const configs::ConnectionConfig& config, const std::string& antenna,
                        int port, const std::string& rsu, GNSSQueue& gnss_stream, const Options& options) {
  const std::string target = util::Sprintf("%s:%d", config.address.c_str(), port);
  const std::string subtitle_prefix = util::Sprintf("%s_receive_", antenna.c_str());
  const logging::Entry logger =
      PackageLogger().WithField("sensor", "gnss").WithField("device", "ccu").WithField("antenna", antenna);
  // The rate counter from options is used when set, otherwise the chain-monitoring counter.
  const RateCounter count = options.count_rate ? options.count_rate : ChainMonitoringRates();
  // Kept across reconnections so a repeated failure is recorded at error level once and then at
  // warning level.
  logging::LogDeduplicator ld;

  circuitbreaker::Settings settings;
  settings.name = antenna;
  settings.max_requests = config.handler.cb_maxrequests;
  settings.interval = config.handler.cb_interval;
  settings.on_state_change = [logger](const std::string& name, circuitbreaker::State from,
                                      circuitbreaker::State to) {
    CircuitBreakerStateChanged(logger, name, from, to);
  };
  settings.clock = options.breaker_clock;
  circuitbreaker::CircuitBreaker breaker(std::move(settings));

  while (!stop.stop_requested()) {
    bool stopped = false;
    util::Error ended;
    util::Error refused = breaker.Execute([&] {
      uint64_t delivered = 0;
      ended = StartTCPClient(stop, config.address, port, antenna, rsu, config.timeout, ld, logger, gnss_stream,
                             &delivered);
      // A stop is not counted as a failed connection.
      if (util::Is(ended, kErrStopped)) {
        stopped = true;
      } else {
        count("CCUTCPClient", subtitle_prefix + "nok");
      }
      // Every connection ends with an error; one that delivered fixes worked until then.
      return delivered > 0 ? util::Error() : ended;
    });
    if (stopped) return;
    // Ended is set whenever the breaker ran the connection, so refused is used only when the
    // breaker did not run it.
    const util::Error err = ended ? ended : refused;
    // An open breaker refuses at once: nothing was tried, so nothing is logged.
    if (err && !util::Is(err, circuitbreaker::kErrOpenState)) {
      ld.Log(logger.WithField("ccuHostPort", target).WithError(err), FailSpec(), {"startTCPClient failed: "});
    }
    // Also waits after a refusal, so an open breaker is retried once per interval; false means a
    // stop came during the wait.
    if (!util::SleepFor(stop, config.interval)) return;
  }
}

std::unique_ptr<CCUClients> StartCCUClients(const configs::ConnectionConfig& config,
                                            const std::string& master_data_dir, GNSSQueue& gnss_stream,
                                            Options options) {
  const std::string rsu = rollingstock::GetRollingStockNumber();
  const auto records = masterdata::LoadGPSforRSU(master_data_dir, rsu);
  bool want1 = false, want2 = false;
  // An empty list enables both antennas, but a non-empty list with no GPS record for GNSS1 or
  // GNSS2 starts no client.
  if (!records.empty()) {
    PackageLogger().Debugf("Found GPS masterdata records for RSU %s: %s", rsu.c_str(),
                           masterdata::ToString(records).c_str());
    for (const auto& r : records) {
      // The type is compared case-insensitively but the antenna name exactly: a record with type
      // "gps" and antenna "GNSS1" enables GNSS1, one with antenna "gnss1" does not.
      if (ToUpper(r.Type) != "GPS") continue;
      want1 = want1 || r.Antenna == "GNSS1";
      want2 = want2 || r.Antenna == "GNSS2";
    }
  } else {
    PackageLogger().Warnf("No GPS masterdata records found for RSU %s. Enabling GNSS1 and GNSS2 antenna clients.",
                          rsu.c_str());
    want1 = want2 = true;
  }

  auto clients = std::make_unique<CCUClients>();
  auto start = [&](const std::string& antenna, int port) {
    PackageLogger().Infof("Starting %s antenna CCU client for host [%s:%d].", antenna.c_str(),
                          config.address.c_str(), port);
    // Antennas_ and tasks_ are appended together, so they stay in the same order.
    clients->antennas_.push_back(antenna);
    // Config, antenna, port, rsu and options are copied into the task; gnss_stream is captured by
    // reference, so the queue must outlive the tasks until Stop has joined them.
    clients->tasks_.emplace_back([config, antenna, port, rsu, &gnss_stream, options](std::stop_token stop) {
      StartTCPClientLoop(stop, config, antenna, port, rsu, gnss_stream, options);
    });
  };
  if (want1) start("GNSS1", options.gnss1_port);
  if (want2) start("GNSS2", options.gnss2_port);
  return clients;
}

}  // namespace quarion::hal::ccutcpclient
