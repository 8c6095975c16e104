#include "configutil/configutil.h"

#include <cctype>
#include <utility>

#include "rollingstock/rollingstock.h"

namespace quarion::configutil {

std::string ConfigNameForType(const std::string& rsu_type) {
  std::string upper = rsu_type;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A fixed order, so a type holding two keys always gets the same name.
  static const std::pair<const char*, const char*> kMapping[] = {
      {"WQX", "FLIRT"}, {"KVO", "KVO"}, {"RNU", "RNU"}, {"TASP", "TASP"}};
  for (const auto& [key, name] : kMapping) {
    if (upper.find(key) != std::string::npos) return name;
  }
  for (char& c : upper) {
    if (c == ' ') c = '_';
  }
  return upper;
}

std::string GetConfigRollingStockType() {
  return ConfigNameForType(rollingstock::GetRollingStockRSUType());
}

}  // namespace quarion::configutil
