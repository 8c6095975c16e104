/*
 * Implements the type-independent core of a sender handler. Construction derives the rate title,
 * picks the rate counter and builds a circuit breaker whose state changes are logged. Handle logs
 * the attempt, runs the send inside the breaker, counts send_ok, send_nok or nonsend_nok, and logs
 * the outcome. A send error matching ErrSend is handed to the breaker as a failure; any other
 * error is hidden from the breaker and restored afterwards, so the caller still sees it.
 */
#include "sender/handler_core.h"

#include "chainmonitoring/chain_monitoring.h"
#include "chainmonitoring/names.h"
#include "datetimeutil/rfc3339.h"
#include "sender/errors.h"

namespace quarion::sender {
namespace {

// Every transition is logged at trace, then a level is picked. Opening from closed is an error,
// reopening from half-open and half-opening are debug, and any move to closed is info. Other
// transitions get only the trace line.
void ReportStateChange(const logging::Entry& logger, circuitbreaker::State from,
                       circuitbreaker::State to) {
  using circuitbreaker::State;
  logger.Tracef("Current circuit breaker state: %s, previous circuit breaker state: %s",
                std::string(circuitbreaker::StateName(to)).c_str(),
                std::string(circuitbreaker::StateName(from)).c_str());
  if (to == State::kOpen && from == State::kClosed) {
    logger.Error("Circuit breaker has been opened, backing off");
  } else if (to == State::kOpen && from == State::kHalfOpen) {
    logger.Debug("Circuit breaker has been opened, backing off");
  } else if (to == State::kHalfOpen && from == State::kOpen) {
    logger.Debug("Circuit breaker has been half-opened, attempting to send");
  } else if (to == State::kClosed) {
    logger.Info("Circuit breaker has been closed, resuming sending");
  }
}

// Falls back to the default logger when none is configured, so every handler line carries the
// field sender set to the name.
logging::Entry BaseLogger(const LoggingOptions& options) {
  return (options.logger ? *options.logger : logging::Logger()).WithField("sender", options.name);
}

// Counts in the process-wide chain monitoring; a rate the registry does not give is not counted.
void CountInChainMonitoring(const std::string& title, const std::string& subtitle) {
  if (auto rate = chainmonitoring::Get()->Rate(title, subtitle)) rate->Increment();
}

}  // namespace

// A function-local static, so one spec object is built on first use and shared by every handler's
// send-error line.
const logging::DupliSpec& SendErrorDupliSpec() {
  static const logging::DupliSpec dupli{"fail", logging::Level::kError, logging::Level::kDebug};
  return dupli;
}

// Characters that break the name rule are replaced with nothing. An empty signal type adds no
// underscore part, so the title then ends in Sender.
std::string RateTitle(const std::string& name, const std::string& signal_type) {
  std::string title = chainmonitoring::ReplaceInvalidCharacters(name, "") + "Sender";
  if (!signal_type.empty()) title += "_" + signal_type;
  return title;
}

// logging_options_ is declared before rate_title_, count_ and breaker_, so their initializers read
// the moved-in copy. An empty env.count falls back to chain monitoring.
HandlerCore::HandlerCore(const configs::HandlerOptions& options, LoggingOptions logging_options,
                         HandlerEnv env)
    : logging_options_(std::move(logging_options)),
      rate_title_(RateTitle(logging_options_.name, logging_options_.signal_type)),
      count_(env.count ? std::move(env.count) : RateCounter(CountInChainMonitoring)),
      breaker_(circuitbreaker::Settings{
          .name = logging_options_.name,
          .max_requests = options.cb_maxrequests,
          .interval = options.cb_interval,
          // State changes are logged on the logger as it is now.
          .on_state_change =
              [logger = BaseLogger(logging_options_)](const std::string&,
                                                     circuitbreaker::State from,
                                                     circuitbreaker::State to) {
                ReportStateChange(logger, from, to);
              },
          .clock = env.clock,
      }) {}

logging::Entry HandlerCore::logger() const { return BaseLogger(logging_options_); }

util::Error HandlerCore::Handle(const std::function<util::Error(const SendContext&)>& send,
                                const std::function<std::string()>& payload,
                                util::TimePoint timestamp) {
  if (!send) return util::Error::New("send function is nil, cannot handle message");

  LogMessage("Sending message", payload, timestamp);

  // Holds a non-send error outside the breaker, because the breaker is told the call succeeded.
  util::Error nonsend;
  util::Error err = breaker_.Execute([&]() -> util::Error {
    SendContext ctx{.logger = logger(), .stop = {}};
    util::Error send_err = send(ctx);
    if (!send_err) {
      Count(kSendOk);
      return {};
    }
    // Only errors matching ErrSend count as breaker failures, so repeated transport failures open
    // the breaker while errors of any other kind do not.
    if (util::Is(send_err, ErrSend)) {
      Count(kSendNok);
      return send_err;
    }
    // Not the transport's fault: the breaker must not back off for it, but it is no success.
    ctx.logger.WithError(send_err).Debug("Non-send error while sending message");
    Count(kNonSendNok);
    nonsend = send_err;
    return {};
  });
  // A send failure or breaker refusal takes precedence. Otherwise the stored non-send error is
  // returned, so the caller sees it even though the breaker counted a success.
  if (!err) err = nonsend;

  // Breaker refusals also reach here. Because the send never ran for them, no rate is counted.
  if (err) {
    LogSendError(err);
    return err;
  }
  LogMessage("Message sent successfully", payload, timestamp);
  return {};
}

void HandlerCore::Count(const char* subtitle) const {
  if (count_) count_(rate_title_, subtitle);
}

void HandlerCore::LogMessage(const char* text, const std::function<std::string()>& payload,
                             util::TimePoint timestamp) const {
  // The payload is rendered only when trace is enabled, so costly text forms are skipped
  // otherwise. At lower levels a single debug line without payload is logged.
  if (logging::Entry::Enabled(logging::Level::kTrace)) {
    logger()
        .WithField("payload", payload ? payload() : std::string())
        .WithField("timestamp", datetimeutil::RFC3339Time{timestamp}.RFC3339String())
        .Trace(text);
  } else {
    logger().Debug(text);
  }
}

void HandlerCore::LogSendError(const util::Error& err) const {
  logging::Entry entry = logger().WithError(err);
  // With a deduplicator, repeated send errors go through the fail group: the first at error,
  // repeats at debug. Without one, each error is logged at error.
  if (logging_options_.log_deduplicator) {
    logging_options_.log_deduplicator->Log(entry, SendErrorDupliSpec(), {"Error sending message"});
  } else {
    entry.Error("Error sending message");
  }
}

}  // namespace quarion::sender
