// Captures the records the process writes while a test runs.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/logging.h"

namespace quarion::logging::testing {

// Routes every log record, as a string, into records_ from construction until destruction, at the
// given level. mu_ guards the vector because records may arrive from other threads.
class CaptureLog {
 public:
  explicit CaptureLog(Level level = Level::kTrace) {
    SetLevelForTesting(level, true);
    SetOutputForTesting([this](std::string_view rec) {
      std::lock_guard lock(mu_);
      records_.emplace_back(rec);
    });
  }
  ~CaptureLog() {
    SetOutputForTesting(nullptr);
    // The destructor sets Info and false, not whatever was in force before construction.
    SetLevelForTesting(Level::kInfo, false);
  }
  std::vector<nlohmann::json> Json() const {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    // Each record is parsed as JSON, so a record that is not JSON makes this throw.
    for (const auto& r : records_) out.push_back(nlohmann::json::parse(r));
    return out;
  }
  std::vector<std::string> Raw() const {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> records_;
};

}  // namespace quarion::logging::testing
