// The state streams (doors locked, near stop) share one shape: a task reads its queue until the
// service-wide cancellation signal, asks the stream's memory what each measurement means, and
// hands the outcome to three senders: a periodic EMS report of the latest valid state, an EMS
// event when a valid state changes, and an AMQP event on every change. This header holds that
// loop and the building of the real senders, so each stream only supplies its types, its memory
// and its AMQP handler.
//
// Everything here runs on the stream's own task; the senders it builds are thread-safe as
// sender::Handler, the queue and the connections belong to the start-up.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "configs/configs.h"
#include "emsclient/client.h"
#include "logging/log_deduplicator.h"
#include "logging/logging.h"
#include "sender/event_sender.h"
#include "sender/handler.h"
#include "sender/options.h"
#include "sender/throttled_sender.h"
#include "streams/statedetermination/ems_handler.h"
#include "util/bounded_queue.h"
#include "util/clock.h"
#include "util/duration.h"
#include "util/error.h"
#include "util/result.h"
#include "ztamqp/connection.h"

namespace quarion::statedetermination {

// A stream's outlets. An empty function is a sender that is not there. Each call gets the
// stream's time of the step (taken once per measurement).
template <class Report>
struct Senders {
  // Hands over the latest valid state; the periodic sender decides whether to send.
  std::function<void(const Report&, util::TimePoint)> periodic;
  // Sends at once to EMS.
  std::function<util::Error(const Report&, util::TimePoint)> ems_event;
  // Sends at once to AMQP.
  std::function<util::Error(const Report&, util::TimePoint)> amqp_event;
};

// What one measurement asks of the senders: each report that is present goes to its sender.
template <class Report>
struct Step {
  bool valid = false;
  bool significant = false;  // first of its kind, or its state changed
  std::optional<Report> periodic;
  std::optional<Report> ems_event;
  std::optional<Report> amqp_event;
};

// Reads `queue` until `stop` is requested; `update` turns each measurement into its Step (the
// stream's memory), whose reports go to `senders`. `title` names the stream in the log texts
// ("<title> signal is valid"), `logger` is the stream's package logger and `dedup` deduplicates
// the stream's repeated records (the EMS handler may share it).
template <class M, class Report, class Update>
void RunStateStream(std::stop_token stop, util::BoundedQueue<M>& queue, Update&& update,
                    const Senders<Report>& senders, logging::LogDeduplicator& dedup,
                    const util::Clock& clock, const logging::Entry& package_logger,
                    const std::string& title) {
  static const logging::DupliSpec kDupliSpec{"", logging::Level::kError, logging::Level::kWarning};
  const std::string valid_text = title + " signal is valid";
  const std::string invalid_text = title + " signal is invalid";
  const std::string changed_text = title + " state changed significantly";
  auto send_event = [&](const auto& send, const std::optional<Report>& report, util::TimePoint now,
                        const logging::Entry& logger, const char* failure) {
    if (!report || !send) return;
    if (util::Error err = send(*report, now)) dedup.Log(logger.WithError(err), kDupliSpec, {failure});
  };
  while (true) {
    std::optional<M> next = queue.Pop(stop);
    if (!next) return;
    const M& m = *next;
    logging::Entry logger = package_logger.WithField("measurement", m.String());
    util::TimePoint now = clock.Now();

    Step<Report> step = update(m);
    if (step.valid) {
      logger.Debug(valid_text);
    } else {
      dedup.Log(logger.WithField("error", "measurement is invalid"), kDupliSpec, {invalid_text});
    }
    if (step.significant) logger.Debug(changed_text);

    if (step.periodic && senders.periodic) senders.periodic(*step.periodic, now);
    send_event(senders.ems_event, step.ems_event, now, logger, "Error sending event message to EMS");
    send_event(senders.amqp_event, step.amqp_event, now, logger, "Error sending event message to AMQP");
  }
}

// Both streams publish their AMQP event with a time to live of 24 h.
inline constexpr util::Duration kAMQPTimeToLive = std::chrono::hours(24);
// The periodic EMS report's least interval (the configured `interval` is not used for it).
inline constexpr util::Duration kPeriodicInterval = std::chrono::seconds(60);

// What the tests of a state stream's flow replace; the defaults serve the service.
struct FlowEnv {
  const util::Clock* clock = nullptr;  // the stream's time and the records' time; absent: system
  sender::HandlerEnv handler_env = {};
  util::Duration periodic_interval = kPeriodicInterval;
};

// What a state stream's flow needs beyond its queue and connections.
template <class Report>
struct FlowParts {
  std::string title;              // "Doorslocked": handlers "Doorslocked EMS", "AMQP Doorslocked"
  std::string start_text;         // logged once at the start, e.g. "Starting DoorsLockedFlow"
  const logging::Entry* logger;   // the stream's package logger
  // Builds the stream's AMQP handler over the connection.
  std::function<util::Result<std::shared_ptr<sender::Handler<Report>>>(
      std::shared_ptr<ztamqp::Connection>, const configs::HandlerOptions&, sender::LoggingOptions,
      sender::HandlerEnv)>
      new_amqp_handler;
};

// Builds a state stream's senders and runs `run` with them until it returns; then closes the
// throttled sender, so its task has ended when this returns. One EMS handler ("<title> EMS")
// serves a throttled sender (at most one report per `periodic_interval`) and an event sender;
// the AMQP handler ("AMQP <title>") serves an event sender. A handler that cannot be built (no
// EMS adapter, no AMQP connection) is logged and left out; the stream runs on without it.
template <class Report, class Run>
void RunStateFlow(const configs::ConnectionConfig& config, std::shared_ptr<emsclient::Client> ems,
                  std::shared_ptr<ztamqp::Connection> amqp, const util::Clock& clock,
                  const sender::HandlerEnv& handler_env, util::Duration periodic_interval,
                  const FlowParts<Report>& parts, Run&& run) {
  const logging::Entry& logger = *parts.logger;
  logger.Info(parts.start_text);
  auto dedup = std::make_shared<logging::LogDeduplicator>();

  sender::LoggingOptions ems_logging;
  ems_logging.logger = logger;
  ems_logging.log_deduplicator = dedup;
  ems_logging.name = parts.title + " EMS";
  std::shared_ptr<sender::Handler<Report>> ems_handler;
  auto built_ems = NewStateDeterminationEMSHandler<Report>(std::move(ems), config.handler,
                                                           ems_logging, handler_env, clock);
  if (built_ems.ok()) {
    ems_handler = *built_ems;
  } else {
    logger.WithError(built_ems.error()).Error("Cannot create EMS handler");
  }
  sender::ThrottledSender<Report> periodic(sender::ThrottledOptions{periodic_interval},
                                           {ems_handler}, nullptr, clock);
  sender::EventSender<Report> ems_events({ems_handler}, clock);

  sender::LoggingOptions amqp_logging;
  amqp_logging.logger = logger;
  amqp_logging.name = "AMQP " + parts.title;
  std::shared_ptr<sender::Handler<Report>> amqp_handler;
  auto built_amqp = parts.new_amqp_handler(std::move(amqp), config.handler, amqp_logging, handler_env);
  if (built_amqp.ok()) {
    amqp_handler = *built_amqp;
  } else {
    logger.WithError(built_amqp.error()).Warn("Cannot initialize AMQP handler");
  }
  sender::EventSender<Report> amqp_events({amqp_handler}, clock);

  Senders<Report> senders;
  senders.periodic = [&periodic](const Report& r, util::TimePoint t) { periodic.Send(r, t); };
  senders.ems_event = [&ems_events](const Report& r, util::TimePoint t) { return ems_events.Send(r, t); };
  senders.amqp_event = [&amqp_events](const Report& r, util::TimePoint t) {
    return amqp_events.Send(r, t);
  };
  run(senders, *dedup);
  periodic.Close();
}

}  // namespace quarion::statedetermination
