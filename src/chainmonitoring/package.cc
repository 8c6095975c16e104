/*
 * Holds the package logger and the default wall clock in heap objects that are never freed, and
 * formats local times for stats lines and log texts. SetLogger and Log share one mutex-guarded
 * entry, and WallClock hands out copies of one shared clock.
 */
#include "chainmonitoring/package.h"

#include <ctime>
#include <mutex>

#include "util/format.h"

namespace quarion::chainmonitoring {

namespace {
struct LoggerState {
  std::mutex mu;  // guards entry
  logging::Entry entry;
};

LoggerState& Logger() {
  static auto* state = new LoggerState();  // never freed: records may come from threads at exit
  return *state;
}

class SystemWallClock final : public util::Clock {
 public:
  util::TimePoint Now() const override { return std::chrono::system_clock::now(); }
};

// Drops the sub-second part, then converts with localtime_r, which fills the caller's tm instead
// of a shared static one.
std::tm LocalTm(util::TimePoint t) {
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}
}  // namespace

void SetLogger(logging::Entry logger) {
  std::lock_guard lock(Logger().mu);
  Logger().entry = std::move(logger);
}

namespace internal {

logging::Entry Log() {
  std::lock_guard lock(Logger().mu);
  // Returns a copy, so the caller logs without holding the mutex.
  return Logger().entry;
}

std::shared_ptr<const util::Clock> WallClock() {
  // Never freed, so the clock stays usable from threads that run while the process exits.
  static auto* clock = new std::shared_ptr<const util::Clock>(std::make_shared<SystemWallClock>());
  return *clock;
}

std::string LocalDateTime(util::TimePoint t) {
  std::tm tm = LocalTm(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string LocalDateTimeLong(util::TimePoint t) {
  std::tm tm = LocalTm(t);
  char date[32];
  char zone[16];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z", &tm);
  // The sub-second remainder in ticks of the time point, printed zero-padded to nine digits. For
  // example, if ticks are nanoseconds, xx:xx:05.25 prints ".250000000".
  auto nanos = (t - std::chrono::floor<std::chrono::seconds>(t)).count();
  return util::Sprintf("%s.%09lld %s", date, static_cast<long long>(nanos), zone);
}

}  // namespace internal

}  // namespace quarion::chainmonitoring
