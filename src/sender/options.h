// The option records of the sender handlers and their checks. `LoggingOptions` says how a handler
// logs and names itself; `HandlerOptions` (configs) configures its circuit breaker. Plain data:
// built by a stream before the handler and not changed afterwards; safe to read from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "configs/configs.h"
#include "logging/log_deduplicator.h"
#include "logging/logging.h"
#include "util/error.h"

namespace quarion::sender {

struct LoggingOptions {
  // Base logger; absent: the default logger (logging::Logger()).
  std::optional<logging::Entry> logger = {};
  // Deduplicates the handler's send-error lines; absent: every such line is logged. Shared with
  // the REST transport of a REST handler.
  std::shared_ptr<logging::LogDeduplicator> log_deduplicator = {};
  // Required: breaker name, value of the log field "sender", base of the rate title.
  std::string name = {};
  // May be empty: appended to the rate title; the REST transport's signal type.
  std::string signal_type = {};
};

// "handler options cannot be nil" when absent.
util::Error Validate(const std::optional<configs::HandlerOptions>& options);

}  // namespace quarion::sender
