/*
 * Runs the GNSS stream. It builds an AMQP handler behind an event sender and a REST handler behind
 * a throttled sender, picks the preferred antenna, and hands each fix popped from the GNSS queue
 * to a FixProcessor. A helper thread drains the near-stop copy queue into a mutex-guarded slot
 * that holds only the newest measurement. Before each fix, the main loop reads that slot and
 * passes the stopped state on. Both loops end when Pop with the stop token yields no value. The
 * helper is joined before the throttled sender is closed.
 */
#include "streams/gnss/gnss_flow.h"

#include <mutex>
#include <optional>
#include <thread>

#include "itclient/url.h"
#include "sender/event_sender.h"
#include "sender/rest_handler.h"
#include "sender/throttled_sender.h"
#include "streams/gnss/amqp.h"
#include "streams/gnss/fix_processor.h"
#include "streams/gnss/it_message.h"
#include "streams/gnss/preferred_antenna.h"

namespace quarion::streams::gnss {

namespace {

// The newest near-stop measurement, written by the copy reader and read by the fix loop.
class LatestNearStop {
 public:
  // Overwrites any earlier measurement, so a burst on the copy queue never builds up here.
  void Store(const nearstop::Measurement& m) {
    std::lock_guard lock(mu_);
    latest_ = m;
  }
  // The Stopped value when the newest measurement is valid; nullopt when it is not or when none
  // has come yet.
  std::optional<bool> StoppedIfValid() const {
    std::lock_guard lock(mu_);
    // Validity and the Stopped value are read under one lock, so both always come from the same
    // measurement.
    if (!latest_ || !latest_->IsValid()) return std::nullopt;
    return latest_->Stopped.Value;
  }

 private:
  mutable std::mutex mu_;  // guards latest_
  std::optional<nearstop::Measurement> latest_;
};

}  // namespace

void GNSSFlow(std::stop_token stop, const configs::ConnectionConfig& config, const std::string& masterdata_dir,
              util::BoundedQueue<Measurement>& gnss_queue,
              util::BoundedQueue<nearstop::Measurement>& nearstop_copy,
              std::shared_ptr<ztamqp::Connection> amqp, std::shared_ptr<const itclient::HTTPClient> http,
              const FlowEnv& env) {
  // The same clock stamps AMQP sends, REST bodies and the processor's checks.
  const util::Clock& clock = env.clock ? *env.clock : util::SystemClock();
  const logging::Entry& logger = StreamLogger();
  // The deduplicator is shared by the REST handler's logging and the FixProcessor.
  auto dedup = std::make_shared<logging::LogDeduplicator>();

  sender::LoggingOptions amqp_logging;
  amqp_logging.logger = logger;
  amqp_logging.name = "AMQP Basic GNSS";
  std::shared_ptr<sender::Handler<EnrichedMeasurement>> amqp_handler;
  // A failed build only logs and leaves amqp_handler null, and the event sender below is still
  // built with that null entry.
  auto built_amqp = NewGNSSAMQPHandler(std::move(amqp), config.handler, amqp_logging, env.handler_env);
  if (built_amqp.ok()) {
    amqp_handler = *built_amqp;
  } else {
    logger.WithError(built_amqp.error()).Warn("Cannot initialize AMQP handler");
  }
  sender::EventSender<EnrichedMeasurement> amqp_events({amqp_handler}, clock);

  const PreferredAntenna preferred = ChoosePreferredAntenna(GetAntennas(masterdata_dir));

  sender::RESTOptions rest_options;
  rest_options.handler_options = config.handler;
  rest_options.client = std::move(http);
  rest_options.method = "PUT";
  // When the URL cannot be formed, rest_options.url keeps its default and the REST handler is
  // still built.
  auto url = itclient::GetITURL(config.address, kITEndpoint);
  if (url.ok()) {
    rest_options.url = *url;
  } else {
    logger.WithError(url.error()).Warn("Cannot parse IT URL");
  }
  sender::LoggingOptions rest_logging;
  rest_logging.logger = logger.WithField("antenna", preferred.Name);
  rest_logging.log_deduplicator = dedup;
  rest_logging.name = "gnss postToIT";
  rest_logging.signal_type = "GNSSData";
  std::shared_ptr<sender::Handler<Measurement>> rest_handler;
  auto built_rest = sender::NewRESTHandler<Measurement>(
      std::move(rest_options), std::move(rest_logging),
      [&clock](const Measurement& m) { return ConvertREST(m, clock); }, env.handler_env);
  if (built_rest.ok()) {
    rest_handler = *built_rest;
  } else {
    logger.WithError(built_rest.error()).Warn("Cannot initialize REST handler");
  }
  sender::ThrottledSender<Measurement> rest_sender(sender::ThrottledOptions{config.interval}, {rest_handler},
                                                   env.throttle_clock, clock);

  Senders senders;
  // The lambdas capture the senders by reference; processor is declared after them, so it is
  // destroyed first.
  senders.amqp = [&amqp_events](const EnrichedMeasurement& e, util::TimePoint t) { return amqp_events.Send(e, t); };
  senders.rest = [&rest_sender](const Measurement& m, util::TimePoint t) { rest_sender.Send(m, t); };
  FixProcessor processor(preferred, std::move(senders), clock, dedup);

  LatestNearStop latest;
  // The thread captures the queue, latest and stop by reference, so it must be joined before this
  // function returns.
  std::thread copy_reader([&] {
    while (auto m = nearstop_copy.Pop(stop)) latest.Store(*m);
  });

  while (auto m = gnss_queue.Pop(stop)) {
    // Set before each fix, so the fix is judged with the near-stop state current at the moment it
    // is handled.
    processor.OnNearStop(latest.StoppedIfValid());
    processor.OnFix(*m);
  }

  copy_reader.join();
  // Closed only after the loop, so no Send can follow Close.
  rest_sender.Close();
}

}  // namespace quarion::streams::gnss
