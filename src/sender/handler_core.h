// HandlerCore is the part of a sender handler that does not depend on the measurement type: the
// circuit breaker, the three send rates, and the handler's log lines. Handler<T> (handler.h) wraps
// it with a typed send function; nothing else uses it directly.
//
// Thread-safe: Handle may run in several tasks at once. The breaker guards its own state, the
// rates and the deduplicator guard themselves, and everything else is fixed at construction.
#pragma once

#include <functional>
#include <string>

#include "circuitbreaker/circuit_breaker.h"
#include "configs/configs.h"
#include "logging/log_deduplicator.h"
#include "logging/logging.h"
#include "sender/options.h"
#include "sender/send_context.h"
#include "util/clock.h"
#include "util/error.h"

namespace quarion::sender {

// Counts one send outcome under (title, subtitle); subtitles are kSendOk, kSendNok, kNonSendNok.
// Must be thread-safe.
using RateCounter = std::function<void(const std::string& title, const std::string& subtitle)>;

inline constexpr const char* kSendOk = "send_ok";
inline constexpr const char* kSendNok = "send_nok";
inline constexpr const char* kNonSendNok = "nonsend_nok";

// What a handler takes from its surroundings; the defaults serve the service, tests replace them.
struct HandlerEnv {
  const util::Clock* clock = nullptr;  // the breaker's time; absent: a monotonic clock
  RateCounter count = {};              // absent: the process-wide chain monitoring
};

// The send-error line's deduplication: repeat group "fail", first at error, repeats at debug.
const logging::DupliSpec& SendErrorDupliSpec();

// "<name without characters outside the name rule>Sender", then "_<signal type>" when there is one.
std::string RateTitle(const std::string& name, const std::string& signal_type);

class HandlerCore {
 public:
  HandlerCore(const configs::HandlerOptions& options, LoggingOptions logging_options,
              HandlerEnv env);
  HandlerCore(const HandlerCore&) = delete;
  HandlerCore& operator=(const HandlerCore&) = delete;

  // One send: logs "Sending message", runs `send` inside the breaker, counts the outcome and logs
  // it. Returns the send failure or the breaker's refusal; a failure that is not a send failure
  // counts as a success for the breaker but is still returned and logged as an error.
  // `payload` renders the data for the trace-level message lines; it is called only at trace.
  util::Error Handle(const std::function<util::Error(const SendContext&)>& send,
                     const std::function<std::string()>& payload, util::TimePoint timestamp);

  // The handler's logger: the configured one (or the default logger) with "sender" = name.
  logging::Entry logger() const;
  const std::string& rate_title() const { return rate_title_; }
  const LoggingOptions& logging_options() const { return logging_options_; }
  circuitbreaker::State BreakerState() { return breaker_.CurrentState(); }

 private:
  void Count(const char* subtitle) const;
  void LogMessage(const char* text, const std::function<std::string()>& payload,
                  util::TimePoint timestamp) const;
  void LogSendError(const util::Error& err) const;

  const LoggingOptions logging_options_;
  const std::string rate_title_;
  const RateCounter count_;
  circuitbreaker::CircuitBreaker breaker_;
};

}  // namespace quarion::sender
