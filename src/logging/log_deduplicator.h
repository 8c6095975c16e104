// LogDeduplicator keeps a failure that repeats from flooding the log. The first occurrence of a
// message is logged at the first-occurrence level; the 1st repeat is not logged; the 5th, 25th,
// 125th ... repeats at the repeat level; all other repeats at debug level, each repeat record
// prefixed with "(repeated Nx) " and the parts as a list. A new message of a non-empty group
// ("fail", "success") forgets the remembered messages of other groups, so the first success after
// failures is logged again. It remembers the newest message and at most ten before it.
//
// Thread-safe: one lock serialises callers and is held while the record is written. Each
// connection loop, sender handler and stream owns its own deduplicator.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logging.h"

namespace quarion::logging {

struct DupliSpec {
  std::string repeat_group;                        // "fail", "success" or ""
  Level first_occurrence_level = Level::kInfo;     // level of a first occurrence
  Level repeated_occurrences_level = Level::kInfo; // level of the 5th, 25th, 125th ... repeat
};

// One operand of a message: a text, or another value written in its default form. Operands are
// joined as print formatting joins them: a blank only between two neighbours that are not texts.
class LogPart {
 public:
  LogPart(std::string s) : text_(std::move(s)), is_text_(true) {}  // NOLINT
  LogPart(const char* s) : text_(s ? s : ""), is_text_(true) {}    // NOLINT
  LogPart(const util::Error& e) : text_(e ? e.Text() : "<nil>"), is_text_(false) {}  // NOLINT
  LogPart(bool b) : text_(b ? "true" : "false"), is_text_(false) {}  // NOLINT
  LogPart(int v) : text_(std::to_string(v)), is_text_(false) {}       // NOLINT
  LogPart(long v) : text_(std::to_string(v)), is_text_(false) {}      // NOLINT
  LogPart(long long v) : text_(std::to_string(v)), is_text_(false) {} // NOLINT
  LogPart(unsigned v) : text_(std::to_string(v)), is_text_(false) {}  // NOLINT
  LogPart(unsigned long v) : text_(std::to_string(v)), is_text_(false) {}  // NOLINT
  LogPart(double v);  // NOLINT

  const std::string& text() const { return text_; }
  bool is_text() const { return is_text_; }

 private:
  std::string text_;
  bool is_text_;
};

class LogDeduplicator {
 public:
  static constexpr size_t kMaxLookBack = 10;

  void Log(const Entry& logger, const DupliSpec& dupli, std::initializer_list<LogPart> parts);
  void Log(const Entry& logger, const DupliSpec& dupli, const std::vector<LogPart>& parts);

  // Number of remembered messages (tests).
  size_t Remembered() const;

 private:
  struct RecordedMsg {
    std::string msg;
    int64_t repeat_count = 0;
    int64_t repeat_log_trigger = 1;
    std::string repeat_group;
  };

  mutable std::mutex mu_;         // guards recorded_ and serialises writing
  std::list<RecordedMsg> recorded_;  // newest first
};

// The parts joined as print formatting joins operands.
std::string JoinParts(const std::vector<LogPart>& parts);

}  // namespace quarion::logging
