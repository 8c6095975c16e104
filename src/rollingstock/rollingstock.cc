/*
 * Reads the rolling stock number and type from the environment through LookupEnv, which keeps each
 * value it has found in a process-wide map behind one mutex.
 */
#include "rollingstock/rollingstock.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>

#include "logging/logging.h"

namespace quarion::rollingstock {

namespace {
std::mutex& CacheMutex() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, std::string>& Cache() {
  // Allocated once and never freed, so the map stays usable during static destruction.
  static auto* cache = new std::map<std::string, std::string>();  // guarded by CacheMutex()
  return *cache;
}
}  // namespace

std::optional<std::string> LookupEnv(const std::string& name) {
  std::lock_guard lock(CacheMutex());
  auto it = Cache().find(name);
  if (it != Cache().end()) return it->second;
  const char* v = std::getenv(name.c_str());
  // An unset variable is not cached, so it is looked up again on every call and seen once it is
  // set.
  if (v == nullptr) return std::nullopt;
  Cache()[name] = v;
  return std::string(v);
}

std::string GetRollingStockNumber() {
  auto v = LookupEnv("HUVA_RSU_NR");
  if (!v) logging::Entry().Fatal("No HUVA_RSU_NR defined");
  return *v;
}

std::string GetRollingStockRSUType() {
  auto v = LookupEnv("HUVA_RSU_TYPE");
  if (!v) logging::Entry().Fatal("no HUVA_RSU_TYPE defined");
  std::string upper = *v;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF; each byte is upper-cased on its own.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

void ResetCacheForTesting() {
  std::lock_guard lock(CacheMutex());
  Cache().clear();
}

}  // namespace quarion::rollingstock
