#include "streams/doorslocked/doorslocked_flow.h"

#include "sender/event_sender.h"
#include "sender/throttled_sender.h"
#include "streams/doorslocked/amqp.h"
#include "streams/doorslocked/flow.h"
#include "streams/statedetermination/ems_handler.h"

namespace quarion::doorslocked {

void DoorsLockedFlow(std::stop_token stop, const configs::ConnectionConfig& config,
                     util::BoundedQueue<Measurement>& queue,
                     std::shared_ptr<emsclient::Client> ems,
                     std::shared_ptr<ztamqp::Connection> amqp, const FlowEnv& env) {
  const util::Clock& clock = env.clock ? *env.clock : util::SystemClock();
  const logging::Entry& logger = PackageLogger();
  logger.Info("Starting DoorsLockedFlow");
  auto dedup = std::make_shared<logging::LogDeduplicator>();

  sender::LoggingOptions ems_logging;
  ems_logging.logger = logger;
  ems_logging.log_deduplicator = dedup;
  ems_logging.name = "Doorslocked EMS";
  std::shared_ptr<sender::Handler<Measurements>> ems_handler;
  auto built_ems = statedetermination::NewStateDeterminationEMSHandler<Measurements>(
      std::move(ems), config.handler, ems_logging, env.handler_env, clock);
  if (built_ems.ok()) {
    ems_handler = *built_ems;
  } else {
    logger.WithError(built_ems.error()).Error("Cannot create EMS handler");
  }
  sender::ThrottledSender<Measurements> periodic(
      sender::ThrottledOptions{env.periodic_interval}, {ems_handler}, nullptr, clock);
  sender::EventSender<Measurements> ems_events({ems_handler}, clock);

  sender::LoggingOptions amqp_logging;
  amqp_logging.logger = logger;
  amqp_logging.name = "AMQP Doorslocked";
  std::shared_ptr<sender::Handler<Measurements>> amqp_handler;
  auto built_amqp = NewDoorsLockedAMQPHandler(std::move(amqp), config.handler, amqp_logging,
                                              env.handler_env);
  if (built_amqp.ok()) {
    amqp_handler = *built_amqp;
  } else {
    logger.WithError(built_amqp.error()).Warn("Cannot initialize AMQP handler");
  }
  sender::EventSender<Measurements> amqp_events({amqp_handler}, clock);

  Senders senders;
  senders.periodic = [&periodic](const Measurements& ms, util::TimePoint t) { periodic.Send(ms, t); };
  senders.ems_event = [&ems_events](const Measurements& ms, util::TimePoint t) {
    return ems_events.Send(ms, t);
  };
  senders.amqp_event = [&amqp_events](const Measurements& ms, util::TimePoint t) {
    return amqp_events.Send(ms, t);
  };
  RunDoorsLocked(stop, queue, senders, *dedup, clock);
  periodic.Close();
}

}  // namespace quarion::doorslocked
