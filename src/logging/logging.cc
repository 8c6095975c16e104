/*
 * Implements the process-wide logger. A single leaked State holds the level and the output form as
 * atomics, and the test sink and default logger under a mutex. Entry::Log checks the level, and
 * Emit renders the record as JSON or as a coloured line through Render. Emit then hands the whole
 * record to the sink or to one write loop on standard error. InitWithConfig fills State, and the
 * formatted helpers build their message with VSprintf before going through Log or Fatal.
 */
#include "logging/logging.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <variant>

#include <nlohmann/json.hpp>

#include "util/format.h"

namespace quarion::logging {

namespace {

struct State {
  // Stored as the int of a Level. A record is written when its level's int is at most this value,
  // so a larger value means more verbose output.
  std::atomic<int> level{static_cast<int>(Level::kInfo)};
  std::atomic<bool> json{false};
  std::mutex mu;  // guards sink and default_logger
  std::function<void(std::string_view)> sink;
  std::optional<Entry> default_logger;
};

State& S() {
  static State* state = new State();  // never destroyed: records may come from threads at exit
  return *state;
}

void WriteAll(std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    // Writes straight to the descriptor, bypassing stdio buffering. After a partial write it
    // continues from where it stopped, an interrupted call is retried, and any other error drops
    // the rest of the record.
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// RFC 3339 with whole seconds and the local zone offset ("Z" for UTC).
std::string Timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf);
  // tm_gmtoff is seconds east of UTC: 3600 gives "+01:00", and -19800 gives "-05:30".
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + util::Sprintf("%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
}

// Text form of one value: plain when it is a simple word, else quoted with every control
// character escaped, so outside text cannot start a new record or fake a field.
std::string QuoteIfNeeded(const std::string& s) {
  // An empty value is not plain, so it prints as "" instead of vanishing from the line.
  bool plain = !s.empty();
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '/' || c == '@' ||
          c == '^' || c == '+' || c == ':')) {
      plain = false;
      break;
    }
  }
  if (plain) return s;
  // JSON string quoting escapes quotes and control characters, and the replace handler keeps
  // invalid UTF-8 from throwing.
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The message keeps its words but never its control characters.
std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      // Other controls become hex escapes, for example byte 0x1b becomes the four characters \x1b,
      // so a message cannot carry raw terminal escape codes.
      out += util::Sprintf("\\x%02x", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

nlohmann::json JsonValue(const Entry::FieldValue& v) {
  // Each alternative converts to the matching JSON type: string, signed or unsigned integer,
  // number, or boolean.
  return std::visit([](const auto& x) { return nlohmann::json(x); }, v);
}

std::string TextValue(const Entry::FieldValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return QuoteIfNeeded(*s);
  return JsonValue(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const char* LevelTag(Level l) {
  switch (l) {
    case Level::kPanic: return "PANI";
    case Level::kFatal: return "FATA";
    case Level::kError: return "ERRO";
    case Level::kWarning: return "WARN";
    case Level::kInfo: return "INFO";
    case Level::kDebug: return "DEBU";
    case Level::kTrace: return "TRAC";
  }
  return "UNKN";
}

int LevelColour(Level l) {
  switch (l) {
    case Level::kDebug:
    // ANSI foreground colours: 37 (white) for debug and trace, 33 (yellow) for warning, 31 (red)
    // for error and worse, and 36 (cyan) for info and anything else.
    case Level::kTrace: return 37;
    case Level::kWarning: return 33;
    case Level::kError:
    case Level::kFatal:
    case Level::kPanic: return 31;
    default: return 36;
  }
}

std::string Render(Level level, std::string_view msg, const Entry::Fields& fields) {
  // The form is read for each record, so entries made before InitWithConfig follow the current
  // setting.
  if (S().json.load()) {
    nlohmann::ordered_json rec;
    rec["@timestamp"] = Timestamp();
    rec["level"] = std::string(LevelName(level));
    rec["message"] = std::string(msg);
    for (const auto& [k, v] : fields) {
      // A field never hides the record's own keys.
      std::string key = (k == "@timestamp" || k == "level" || k == "message") ? "fields." + k : k;
      rec[key] = JsonValue(v);
    }
    return rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  }
  int colour = LevelColour(level);
  // The colour wraps only the four-letter tag, which is followed by the timestamp in brackets.
  std::string line = util::Sprintf("\x1b[%dm%s\x1b[0m[%s] ", colour, LevelTag(level), Timestamp().c_str());
  std::string text = EscapeControls(msg);
  line += text;
  // Pads the message to 44 columns when fields follow. A 10-character message gets 34 blanks, and
  // a longer message gets none.
  if (!fields.empty() && text.size() < 44) line.append(44 - text.size(), ' ');
  // Sorted by key so records of one part line up.
  std::vector<const Entry::Fields::value_type*> sorted;
  for (const auto& f : fields) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (const auto* f : sorted) {
    line += util::Sprintf(" \x1b[%dm%s\x1b[0m=", colour, EscapeControls(f->first).c_str());
    line += TextValue(f->second);
  }
  line += "\n";
  return line;
}

void Emit(Level level, std::string_view msg, const Entry::Fields& fields) {
  std::string record = Render(level, msg, fields);
  State& s = S();
  std::function<void(std::string_view)> sink;
  {
    std::lock_guard lock(s.mu);
    // The sink is copied under the lock and called after the lock is released. A sink that logs
    // again therefore does not block on the same mutex, and a concurrent SetOutputForTesting
    // cannot swap the sink during a call.
    sink = s.sink;
  }
  if (sink) {
    sink(record);
  } else {
    WriteAll(record);
  }
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "unknown";
}

util::Result<Level> ParseLevel(std::string_view name) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "panic") return Level::kPanic;
  if (lower == "fatal") return Level::kFatal;
  if (lower == "error") return Level::kError;
  if (lower == "warn" || lower == "warning") return Level::kWarning;
  if (lower == "info") return Level::kInfo;
  if (lower == "debug") return Level::kDebug;
  if (lower == "trace") return Level::kTrace;
  return util::Error::New("not a valid log level: \"" + std::string(name) + "\"");
}

Entry Entry::With(std::string key, FieldValue value) const {
  Entry e = *this;
  // A key already present keeps its position and takes the new value; a new key is appended at the
  // end.
  for (auto& f : e.fields_) {
    if (f.first == key) {
      f.second = std::move(value);
      return e;
    }
  }
  e.fields_.emplace_back(std::move(key), std::move(value));
  return e;
}

Entry Entry::WithField(std::string key, std::string value) const { return With(std::move(key), std::move(value)); }
Entry Entry::WithField(std::string key, const char* value) const { return With(std::move(key), std::string(value ? value : "")); }
Entry Entry::WithField(std::string key, int64_t value) const { return With(std::move(key), value); }
Entry Entry::WithField(std::string key, uint64_t value) const { return With(std::move(key), value); }
Entry Entry::WithField(std::string key, double value) const { return With(std::move(key), value); }
Entry Entry::WithField(std::string key, bool value) const { return With(std::move(key), value); }
Entry Entry::WithError(const util::Error& err) const {
  if (!err) return *this;
  return With("error", err.Text());
}

// Lower enum values are more severe. With the level at info (4), debug (5) is skipped and error
// (2) passes.
bool Entry::Enabled(Level level) { return static_cast<int>(level) <= S().level.load(); }

void Entry::Log(Level level, std::string_view msg) const {
  // Fatal is written whatever the level and never returns, so the check below is never reached for
  // it.
  if (level == Level::kFatal) Fatal(msg);
  if (!Enabled(level)) return;
  Emit(level, msg, fields_);
}

void Entry::Fatal(std::string_view msg) const {
  Emit(Level::kFatal, msg, fields_);
  // The record is already on standard error at this point, because WriteAll writes without
  // buffering.
  std::_Exit(1);  // like an immediate exit: no destructors race with running tasks
}

// The shared body of the formatted methods. Fatalf is written out separately and calls Fatal
// directly, so the compiler can see that it does not return.
#define QUARION_LOGF(level)              \
  va_list args;                          \
  va_start(args, fmt);                   \
  std::string msg = util::VSprintf(fmt, args); \
  va_end(args);                          \
  Log(level, msg)

void Entry::Tracef(const char* fmt, ...) const { QUARION_LOGF(Level::kTrace); }
void Entry::Debugf(const char* fmt, ...) const { QUARION_LOGF(Level::kDebug); }
void Entry::Infof(const char* fmt, ...) const { QUARION_LOGF(Level::kInfo); }
void Entry::Warnf(const char* fmt, ...) const { QUARION_LOGF(Level::kWarning); }
void Entry::Errorf(const char* fmt, ...) const { QUARION_LOGF(Level::kError); }
void Entry::Fatalf(const char* fmt, ...) const {
  va_list args;
  va_start(args, fmt);
  std::string msg = util::VSprintf(fmt, args);
  va_end(args);
  Fatal(msg);
}
#undef QUARION_LOGF

Entry Logger() {
  std::lock_guard lock(S().mu);
  // The default logger is copied under the lock; a bare entry has no fields.
  return S().default_logger ? *S().default_logger : Entry();
}

Entry InitWithConfig(const Config& config) {
  // A missing service or team leaves the level, the form and the default logger untouched.
  if (config.service.empty() || config.team.empty()) return Logger();
  State& s = S();
  // The form is stored before the default logger and the level after it. That level then decides
  // whether the info line below is written: with level error, "Logging from error level." is not
  // logged.
  s.json.store(config.json);
  Entry def = Entry().WithField("service", config.service).WithField("team", config.team);
  {
    std::lock_guard lock(s.mu);
    s.default_logger = def;
  }
  s.level.store(static_cast<int>(config.level));
  def.Infof("Logging from %s level.", std::string(LevelName(config.level)).c_str());
  return def;
}

util::Error LogError(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string msg = util::VSprintf(fmt, args);
  va_end(args);
  util::Error err = util::Error::New(msg);
  Logger().Error(err.Text());
  return err;
}

util::Error WrapAndLogError(const util::Error& err, const char* fmt, ...) {
  // A null error returns before va_start, so no arguments are read and nothing is logged.
  if (!err) return err;
  va_list args;
  va_start(args, fmt);
  std::string msg = util::VSprintf(fmt, args);
  va_end(args);
  util::Error wrapped = util::Wrap(err, msg);
  Logger().Error(wrapped.Text());
  return wrapped;
}

Level GetLogLevelForEnv(const char* env_value, Level current) {
  // Only the exact value "development" raises the level. A null pointer or any other text, even
  // "Development", keeps `current`.
  if (env_value != nullptr && std::string_view(env_value) == "development") return Level::kTrace;
  return current;
}

void SetOutputForTesting(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(S().mu);
  S().sink = std::move(sink);
}

void SetLevelForTesting(Level level, bool json) {
  // No lock is taken because both values are atomics; the default logger is left as it is.
  S().level.store(static_cast<int>(level));
  S().json.store(json);
}

void ResetForTesting() {
  std::lock_guard lock(S().mu);
  // After this, Logger() returns a bare entry, while the level and the form stay as they were set.
  S().default_logger.reset();
}

}  // namespace quarion::logging
