// The train's identity, read from the environment once and cached for the life of the process
// (a later change of the environment is not seen). Thread-safe: one lock guards the cache.
#pragma once

#include <optional>
#include <string>

namespace quarion::rollingstock {

// HUVA_RSU_NR as it stands (no trimming). Unset: fatal "No HUVA_RSU_NR defined" (exit 1).
std::string GetRollingStockNumber();

// HUVA_RSU_TYPE in upper case. Unset: fatal "no HUVA_RSU_TYPE defined" (exit 1).
std::string GetRollingStockRSUType();

// The cached value of `name`, else the environment's (stored when set); nullopt when unset.
std::optional<std::string> LookupEnv(const std::string& name);

// Forgets every cached value (tests only).
void ResetCacheForTesting();

}  // namespace quarion::rollingstock
