// Stats: a windowed OK/NOK counter that contributes one line to the stats spool file,
//
//   <check> <title> <subtitle> <total> <ok> <nok>
//
// with the counts of the last aggregation interval (the registry puts the time stamp in front).
// An event belongs to the window while its time lies strictly after now minus the interval;
// expired events are dropped when the line is made. The service itself creates none; the
// registry offers them to callers as BinaryCounter.
//
// Made and kept by the registry; callers hold it by shared_ptr. Thread-safe: okLock guards the OK
// events, nokLock the NOK events; where both are needed okLock is taken first.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "chainmonitoring/histogram.h"
#include "chainmonitoring/metric.h"
#include "util/clock.h"
#include "util/duration.h"

namespace quarion::chainmonitoring {

// A counter of OK and NOK events.
class BinaryCounter {
 public:
  virtual ~BinaryCounter() = default;
  // The counts of the events held, including expired ones no flush has dropped yet.
  virtual uint64_t GetValueNOK() const = 0;
  virtual uint64_t GetValueOK() const = 0;
  virtual uint64_t GetValueTotal() const = 0;
  virtual void IncrementNOK() = 0;
  virtual void IncrementOK() = 0;
};

class Stats final : public Identifiable, public Lineable, public BinaryCounter {
 public:
  // No name rule applies to the items. A null clock means the wall clock.
  Stats(std::string check, std::string title, std::string subtitle, util::Duration interval,
        std::shared_ptr<const util::Clock> clock);

  std::string GetCheck() const override { return items_[0]; }
  // The three items joined by single blanks (two blanks in a row for an empty subtitle).
  std::string GetTitle() const override { return items_[0] + " " + items_[1] + " " + items_[2]; }
  // The three items, the subtitle kept even when empty.
  const std::vector<std::string>& GetIdentifier() const override { return items_; }

  uint64_t GetValueNOK() const override;
  uint64_t GetValueOK() const override;
  uint64_t GetValueTotal() const override;
  void IncrementNOK() override;
  void IncrementOK() override;

  // No line while neither list holds an event; otherwise drops the expired events and gives one
  // line, also when every event has just expired.
  std::vector<std::string> GetLines() override;

 private:
  using Events = std::deque<TimeValue<std::monostate>>;

  const std::vector<std::string> items_;  // check, title, subtitle
  const util::Duration interval_;
  const std::shared_ptr<const util::Clock> clock_;

  mutable std::mutex ok_mu_;  // guards ok_
  Events ok_;
  mutable std::mutex nok_mu_;  // guards nok_
  Events nok_;
};

}  // namespace quarion::chainmonitoring
