// The layered loader: settings as flat keys ("streams.gnss.interval") with text values, filled
// layer by layer (built-in YAML files, then prefixed environment variables, then a fixed list of
// environment names); a later layer overrides an earlier one key by key. Not thread-safe; used
// once at start-up.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/builtin_files.h"
#include "util/result.h"

namespace quarion::config {

using KeyMap = std::map<std::string, std::string>;

// "defaults/defaults.yml", then "defaults/defaults-<name in lower case>.yml" when name is not empty.
std::vector<std::string> GetDefaultConfigs(const std::string& config_name);

// Adds every scalar of the YAML text under its dotted key.
util::Error LoadYamlInto(KeyMap& keys, const std::string& yaml_text);

// Every variable "<SERVICE>__A__B" (service name in upper case) sets key "a.b".
void LoadPrefixedEnvInto(KeyMap& keys, const std::string& service_name);

// Each listed variable that is set sets its key.
void LoadFixedEnvInto(KeyMap& keys, const std::vector<std::pair<std::string, std::string>>& env_to_key);

// The layers in order: the listed built-in files that exist (a file that cannot be read or
// parsed is skipped; the joined errors are returned only when none loaded), the prefixed
// environment, the fixed names.
util::Result<KeyMap> LoadMultiple(const std::string& service_name, const std::vector<BuiltinFile>& file_set,
                                  const std::vector<std::string>& files,
                                  const std::vector<std::pair<std::string, std::string>>& env_to_key);

}  // namespace quarion::config
