/*
 * Builds the flat KeyMap layer by layer. Built-in YAML texts are flattened into dotted keys, then
 * environment variables overwrite matching keys. Every value stays text and is typed later by the
 * caller.
 */
#include "config/layered_loader.h"

#include <yaml-cpp/yaml.h>

#include <cctype>

// The POSIX environment block; none of the headers included here declare it.
extern char** environ;

namespace quarion::config {

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// For example, {streams: {gnss: {interval: 5s}}} gives "streams.gnss.interval" = "5s". A document
// that is a single scalar lands under the empty key.
void Flatten(const YAML::Node& node, const std::string& prefix, KeyMap& keys) {
  if (node.IsMap()) {
    for (const auto& kv : node) {
      std::string key = kv.first.as<std::string>();
      Flatten(kv.second, prefix.empty() ? key : prefix + "." + key, keys);
    }
  } else if (node.IsScalar()) {
    keys[prefix] = node.Scalar();
  }
  // Null values set nothing; the tree holds no lists.
}

}  // namespace

std::vector<std::string> GetDefaultConfigs(const std::string& config_name) {
  std::vector<std::string> files = {"defaults/defaults.yml"};
  if (!config_name.empty()) files.push_back("defaults/defaults-" + Lower(config_name) + ".yml");
  return files;
}

util::Error LoadYamlInto(KeyMap& keys, const std::string& yaml_text) {
  try {
    YAML::Node root = YAML::Load(yaml_text);
    // Keys are flattened into a separate map first, so a text that throws while being parsed or
    // flattened adds none of its keys.
    KeyMap added;
    Flatten(root, "", added);
    for (auto& [k, v] : added) keys[k] = std::move(v);
  } catch (const YAML::Exception& e) {
    return util::Error::New(e.what());
  }
  return util::Error();
}

void LoadPrefixedEnvInto(KeyMap& keys, const std::string& service_name) {
  std::string prefix;
  for (char c : service_name) prefix += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  prefix += "__";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string var(*e);
    // Split at the first '=', so a value may itself contain '='. A name equal to the bare prefix
    // has no key and is skipped below.
    size_t eq = var.find('=');
    if (eq == std::string::npos) continue;
    std::string name = var.substr(0, eq);
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string key = Lower(name.substr(prefix.size()));
    // For example, QUARION__STREAMS__GNSS__INTERVAL gives "streams.gnss.interval". Pairs are
    // replaced left to right, so "A___B" gives "a._b".
    for (size_t p = key.find("__"); p != std::string::npos; p = key.find("__", p + 1)) key.replace(p, 2, ".");
    keys[key] = var.substr(eq + 1);
  }
}

void LoadFixedEnvInto(KeyMap& keys, const std::vector<std::pair<std::string, std::string>>& env_to_key) {
  for (const auto& [name, key] : env_to_key) {
    // A variable set to an empty string still sets its key to "", which Decoder reads as false or
    // 0.
    if (const char* v = std::getenv(name.c_str())) keys[key] = v;
  }
}

util::Result<KeyMap> LoadMultiple(const std::string& service_name, const std::vector<BuiltinFile>& file_set,
                                  const std::vector<std::string>& files,
                                  const std::vector<std::pair<std::string, std::string>>& env_to_key) {
  KeyMap keys;
  std::vector<util::Error> errors;
  int loaded = 0;
  for (const auto& name : files) {
    const BuiltinFile* found = nullptr;
    for (const auto& f : file_set) {
      // There is no break, so with duplicate names the last matching entry in file_set is used.
      if (f.name == name) found = &f;
    }
    if (found == nullptr) {
      errors.push_back(util::Error::New("open " + name + ": file does not exist"));
      continue;
    }
    if (util::Error err = LoadYamlInto(keys, found->text)) {
      errors.push_back(util::Wrap(err, name));
      continue;
    }
    ++loaded;
  }
  // The environment layers are applied only when at least one file loaded.
  if (loaded == 0) return util::Join(std::move(errors));
  LoadPrefixedEnvInto(keys, service_name);
  LoadFixedEnvInto(keys, env_to_key);
  return keys;
}

}  // namespace quarion::config
