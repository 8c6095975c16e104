// Captures the process's log records (JSON form, debug level) for a test and lets it wait for one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "logging/logging.h"

namespace quarion::ztamqp::testing_support {

class LogCapture {
 public:
  LogCapture() {
    logging::SetLevelForTesting(logging::Level::kDebug, true);
    logging::SetOutputForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      raw_.emplace_back(line);
      records_.push_back(nlohmann::json::parse(line, nullptr, false));
      cv_.notify_all();
    });
  }
  ~LogCapture() {
    logging::SetOutputForTesting(nullptr);
    logging::SetLevelForTesting(logging::Level::kInfo, false);
  }

  // Index of the first record at or after `from` whose message is `message`, waiting up to
  // `timeout`.
  std::optional<size_t> WaitFor(const std::string& message, std::chrono::milliseconds timeout,
                                size_t from = 0) {
    std::unique_lock lock(mu_);
    std::optional<size_t> found;
    cv_.wait_for(lock, timeout, [&] {
      for (size_t i = from; i < records_.size(); ++i) {
        if (records_[i].is_object() && records_[i].value("message", "") == message) {
          found = i;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  nlohmann::json Record(size_t i) const {
    std::lock_guard lock(mu_);
    return records_.at(i);
  }

  // Every record from index `from` on.
  std::vector<nlohmann::json> Records(size_t from = 0) const {
    std::lock_guard lock(mu_);
    if (from >= records_.size()) return {};
    return std::vector<nlohmann::json>(records_.begin() + static_cast<std::ptrdiff_t>(from),
                                       records_.end());
  }

  // Every record as written, for checks on what must never appear.
  std::string AllText() const {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : raw_) all += l;
    return all;
  }

 private:
  mutable std::mutex mu_;  // guards records_, raw_
  std::condition_variable cv_;
  std::vector<nlohmann::json> records_;
  std::vector<std::string> raw_;
};

}  // namespace quarion::ztamqp::testing_support
