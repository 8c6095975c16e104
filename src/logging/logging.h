// Structured logging for the whole process. A record has a time, a level, a message and named
// fields; it is written to standard error in one write, either as one JSON object ("@timestamp",
// "level", "message", then the fields) or as a coloured text line. The form and the level are
// process-wide and set once by InitWithConfig; every Entry follows them, also entries made before.
//
// Entry is an immutable value: WithField returns a new entry, so entries can be shared between
// threads freely. All functions here are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>


#include "util/error.h"
#include "util/result.h"

namespace quarion::logging {

enum class Level { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);

// Accepts "panic", "fatal", "error", "warn", "warning", "info", "debug", "trace" in any case;
// another name gives `not a valid log level: "<name>"`.
util::Result<Level> ParseLevel(std::string_view name);

// The logging section of the configuration.
struct Config {
  std::string service;  // field `service` on every record of the default logger
  std::string team;     // field `team`
  Level level = Level::kPanic;
  bool json = false;
};

class Entry {
 public:
  Entry() = default;

  Entry WithField(std::string key, std::string value) const;
  Entry WithField(std::string key, const char* value) const;
  Entry WithField(std::string key, int64_t value) const;
  Entry WithField(std::string key, int value) const { return WithField(std::move(key), int64_t{value}); }
  Entry WithField(std::string key, uint64_t value) const;
  Entry WithField(std::string key, double value) const;
  Entry WithField(std::string key, bool value) const;
  // The error's text under the field "error"; no error adds nothing.
  Entry WithError(const util::Error& err) const;

  void Log(Level level, std::string_view msg) const;
  void Trace(std::string_view msg) const { Log(Level::kTrace, msg); }
  void Debug(std::string_view msg) const { Log(Level::kDebug, msg); }
  void Info(std::string_view msg) const { Log(Level::kInfo, msg); }
  void Warn(std::string_view msg) const { Log(Level::kWarning, msg); }
  void Error(std::string_view msg) const { Log(Level::kError, msg); }
  // Writes the record and ends the process with exit status 1.
  [[noreturn]] void Fatal(std::string_view msg) const;

  void Tracef(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void Debugf(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void Infof(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void Warnf(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void Errorf(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  [[noreturn]] void Fatalf(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

  // True when a record at `level` would be written.
  static bool Enabled(Level level);

  // A field's value, written as a JSON string, number or boolean.
  using FieldValue = std::variant<std::string, int64_t, uint64_t, double, bool>;
  using Fields = std::vector<std::pair<std::string, FieldValue>>;
  const Fields& fields() const { return fields_; }

 private:
  Entry With(std::string key, FieldValue value) const;
  Fields fields_;  // in the order they were added; a later key replaces an earlier one
};

// Sets the process-wide form and level and makes the default logger (fields service and team);
// logs "Logging from %s level." and returns the default logger. With an empty service or team
// nothing changes and the current default logger (or a bare entry) is returned.
Entry InitWithConfig(const Config& config);

// The default logger, or a bare entry on the standard logger before InitWithConfig.
Entry Logger();

// Builds an error from the format, logs it at error level on the default logger and returns it.
util::Error LogError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// No error in: none out, nothing logged. Otherwise wraps `err` with the formatted message
// ("message: cause"), logs it at error level and returns it.
util::Error WrapAndLogError(const util::Error& err, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

// "development" (exactly) gives trace; anything else keeps `current`.
Level GetLogLevelForEnv(const char* env_value, Level current);

// Test hooks: route every record to `sink` (nullptr restores standard error), and set the
// process-wide level and form without making a default logger.
void SetOutputForTesting(std::function<void(std::string_view)> sink);
void SetLevelForTesting(Level level, bool json);
// Drops the default logger (tests only).
void ResetForTesting();

}  // namespace quarion::logging
