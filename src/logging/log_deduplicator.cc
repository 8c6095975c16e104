#include "logging/log_deduplicator.h"

#include <cstdio>

#include "util/format.h"

namespace quarion::logging {

LogPart::LogPart(double v) : is_text_(false) {
  // Shortest text that reads back as the same number, like the default print form.
  char buf[32];
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  text_ = buf;
}

std::string JoinParts(const std::vector<LogPart>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0 && !parts[i].is_text() && !parts[i - 1].is_text()) out += ' ';
    out += parts[i].text();
  }
  return out;
}

void LogDeduplicator::Log(const Entry& logger, const DupliSpec& spec,
                          std::initializer_list<LogPart> parts) {
  Log(logger, spec, std::vector<LogPart>(parts));
}

void LogDeduplicator::Log(const Entry& logger, const DupliSpec& spec,
                          const std::vector<LogPart>& given) {
  std::vector<LogPart> parts = given;
  if (parts.empty()) parts.emplace_back("no message");
  std::string text = JoinParts(parts);

  std::lock_guard lock(mu_);
  for (auto& rec : recorded_) {
    if (rec.msg != text) continue;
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
      if (rec.repeat_count != 1) logger.Log(spec.repeated_occurrences_level, msg);
    } else {
      logger.Log(Level::kDebug, msg);
    }
    return;
  }

  std::list<RecordedMsg> kept;
  for (auto& rec : recorded_) {
    if (kept.size() >= kMaxLookBack) break;
    if (rec.repeat_group.empty() || rec.repeat_group == spec.repeat_group) kept.push_back(std::move(rec));
  }
  kept.push_front(RecordedMsg{text, 0, 1, spec.repeat_group});
  recorded_ = std::move(kept);
  logger.Log(spec.first_occurrence_level, text);
}

size_t LogDeduplicator::Remembered() const {
  std::lock_guard lock(mu_);
  return recorded_.size();
}

}  // namespace quarion::logging
