/*
 * Implements the windowed OK/NOK counter. Each increment appends a time-stamped event to one of
 * two deques. GetLines drops the events that fall outside the interval and prints the remaining
 * total, OK and NOK counts after the three items.
 */
#include "chainmonitoring/stats.h"

#include <cinttypes>

#include "chainmonitoring/package.h"
#include "util/format.h"

namespace quarion::chainmonitoring {

Stats::Stats(std::string check, std::string title, std::string subtitle, util::Duration interval,
             std::shared_ptr<const util::Clock> clock)
    : items_{std::move(check), std::move(title), std::move(subtitle)},
      interval_(interval),
      clock_(clock ? std::move(clock) : internal::WallClock()) {}

uint64_t Stats::GetValueNOK() const {
  std::lock_guard lock(nok_mu_);
  return nok_.size();
}

uint64_t Stats::GetValueOK() const {
  std::lock_guard lock(ok_mu_);
  return ok_.size();
}

uint64_t Stats::GetValueTotal() const {
  // Takes both locks in the same ok-then-nok order as GetLines, so the two can never wait on each
  // other in a cycle.
  std::lock_guard ok_lock(ok_mu_);
  std::lock_guard nok_lock(nok_mu_);
  return ok_.size() + nok_.size();
}

void Stats::IncrementNOK() {
  // The time is read before locking, so the lock covers only the append.
  auto now = clock_->Now();
  std::lock_guard lock(nok_mu_);
  nok_.push_back({now, {}});
}

void Stats::IncrementOK() {
  auto now = clock_->Now();
  std::lock_guard lock(ok_mu_);
  ok_.push_back({now, {}});
}

std::vector<std::string> Stats::GetLines() {
  std::lock_guard ok_lock(ok_mu_);
  std::lock_guard nok_lock(nok_mu_);
  // No line is made when nothing was recorded. Because this check comes before expiry, a window
  // whose events have all expired still gives a line with zeros.
  if (ok_.empty() && nok_.empty()) return {};
  // The cutoff is computed once for both lists, so OK and NOK are judged by the same instant.
  const util::TimePoint cutoff = clock_->Now() - interval_;
  internal::RemoveExpiredValues(ok_, cutoff);
  internal::RemoveExpiredValues(nok_, cutoff);
  const uint64_t ok = ok_.size();
  const uint64_t nok = nok_.size();
  return {util::Sprintf("%s %s %s %" PRIu64 " %" PRIu64 " %" PRIu64, items_[0].c_str(),
                        items_[1].c_str(), items_[2].c_str(), ok + nok, ok, nok)};
}

}  // namespace quarion::chainmonitoring
