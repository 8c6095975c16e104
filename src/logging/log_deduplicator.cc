/*
 * Implements the deduplicator's counting and the text form of its message parts. Each Log call
 * renders its parts into one text with JoinParts. Then, under the lock, it either counts a repeat
 * of a remembered text or records the text as new and prunes the remembered list. It writes the
 * record through the given logger while still holding the lock.
 */
#include "logging/log_deduplicator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/format.h"

namespace quarion::logging {

LogPart::LogPart(double v) : is_text_(false) {
  // The default print form of a number: the shortest digits that read back as the same value,
  // in exponent form only for exponents below -4 or from 6 up (10 -> "10", 1e6 -> "1e+06").
  if (std::isnan(v)) {
    text_ = "NaN";
    return;
  }
  if (std::isinf(v)) {
    text_ = v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[40];
  int digits = 1;
  for (; digits <= 17; ++digits) {
    // Tries 1 to 17 significant digits until the text reads back exactly, and 17 digits are always
    // enough for a double. Example: 1234.5 stops at five digits, "1.2345e+03".
    std::snprintf(buf, sizeof buf, "%.*e", digits - 1, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  int exp = v == 0 ? 0 : std::atoi(std::strchr(buf, 'e') + 1);
  if (exp < -4 || exp >= 6) {
    text_ = buf;
    return;
  }
  // The fixed form keeps the same significant digits. For 1234.5, with exponent 3, it gets 5-1-3 =
  // 1 decimal, "1234.5". For 0.001, with one digit and exponent -3, it gets 3 decimals, "0.001".
  std::snprintf(buf, sizeof buf, "%.*f", std::max(digits - 1 - exp, 0), v);
  text_ = buf;
}

std::string JoinParts(const std::vector<LogPart>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Example: the parts 1 and 2 give "1 2", but "n=" and 1 give "n=1".
    if (i > 0 && !parts[i].is_text() && !parts[i - 1].is_text()) out += ' ';
    out += parts[i].text();
  }
  return out;
}

void LogDeduplicator::Log(const Entry& logger, const DupliSpec& dupli,
                          std::initializer_list<LogPart> parts) {
  Log(logger, dupli, std::vector<LogPart>(parts));
}

void LogDeduplicator::Log(const Entry& logger, const DupliSpec& dupli,
                          const std::vector<LogPart>& given) {
  std::vector<LogPart> parts = given;
  // An empty call is still recorded and counted, as "no message".
  if (parts.empty()) parts.emplace_back("no message");
  std::string text = JoinParts(parts);

  std::lock_guard lock(mu_);
  for (auto& rec : recorded_) {
    if (rec.msg != text) continue;
    // The trigger starts at 1 and grows fivefold each time the count reaches it, so the counts 1,
    // 5, 25 and 125 hit it. Count 1 is not written, the other hits are written at the repeat
    // level, and every other repeat is written at debug.
    ++rec.repeat_count;
    std::string list = "[";
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) list += ' ';
      list += parts[i].text();
    }
    list += "]";
    std::string msg = util::Sprintf("(repeated %lldx) ", static_cast<long long>(rec.repeat_count)) + list;
    if (rec.repeat_count % rec.repeat_log_trigger == 0) {
      rec.repeat_log_trigger *= 5;
      if (rec.repeat_count != 1) logger.Log(dupli.repeated_occurrences_level, msg);
    } else {
      logger.Log(Level::kDebug, msg);
    }
    return;
  }

  std::list<RecordedMsg> kept;
  for (auto& rec : recorded_) {
    // Keeps, newest first, at most ten older records, and only those with no group or with the new
    // message's group; the new record makes at most eleven.
    if (kept.size() >= kMaxLookBack) break;
    if (rec.repeat_group.empty() || rec.repeat_group == dupli.repeat_group) kept.push_back(std::move(rec));
  }
  kept.push_front(RecordedMsg{text, 0, 1, dupli.repeat_group});
  recorded_ = std::move(kept);
  logger.Log(dupli.first_occurrence_level, text);
}

size_t LogDeduplicator::Remembered() const {
  std::lock_guard lock(mu_);
  return recorded_.size();
}

}  // namespace quarion::logging
