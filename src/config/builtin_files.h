// The configuration texts built into the program ("defaults/defaults.yml" and one per type).
#pragma once

#include <string>
#include <vector>

namespace quarion::config {

struct BuiltinFile {
  std::string name;  // e.g. "defaults/defaults-kvo.yml"
  std::string text;  // YAML
};

const std::vector<BuiltinFile>& BuiltinFiles();

}  // namespace quarion::config
