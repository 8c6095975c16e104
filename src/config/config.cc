/*
 * Builds the service's Config in three steps. LoadMultiple merges the built-in YAML files, the
 * QUARION__ variables and a fixed list of environment names into one flat KeyMap. Decode then
 * converts each known key into its typed field through Decoder, and LoadForConfigName applies
 * environment switches that it reads directly rather than through keys. Decoder keeps only the
 * first conversion error but goes on decoding, so the caller checks error() once after Decode. A
 * key that is absent from the map leaves its field's default in place.
 */
#include "config/config.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "config/layered_loader.h"
#include "configutil/configutil.h"
#include "env/env.h"
#include "stringutil/stringutil.h"

namespace quarion::config {

namespace {

constexpr const char* kServiceName = "quarion";

// These names are applied as the last layer, after the QUARION__ variables, so each of them wins
// over both the files and the prefixed form of the same key.
const std::vector<std::pair<std::string, std::string>>& FixedEnvNames() {
  static const std::vector<std::pair<std::string, std::string>> names = {
      {"LOG_JSON", "logging.json"},
      {"AMQP_URL", "hosts.amqp.url"},
      {"AMQP_CREDENTIAL", "hosts.amqp.credential"},
      {"AMQP_SECRET", "hosts.amqp.secret"},
      {"IT_HOST", "hosts.ems"},
      {"MASTERDATA_PATH", "masterdata"},
      {"CCU_HOST", "hal.ccu.address"},
      {"ENABLE_DIO2SUPPORT", "hal.dio2.enabled"},
      {"IT_GNSSDATA_URL", "streams.gnss.address"},
      {"METRICS_SPOOLDIRECTORY", "metrics.spool_directory"},
      {"METRICS_FLUSHINTERVAL", "metrics.flush_interval"},
  };
  return names;
}

// Fills typed fields from the flat keys; remembers the first conversion error.
class Decoder {
 public:
  explicit Decoder(const KeyMap& keys) : keys_(keys) {}

  void Text(const std::string& key, std::string& out) {
    if (auto v = Find(key)) out = *v;
  }
  void Bool(const std::string& key, bool& out) {
    auto v = Find(key);
    if (!v) return;
    if (v->empty()) {  // an empty value from the environment reads as false
      out = false;
      return;
    }
    if (stringutil::ParseBoolWord(*v, out)) return;
    Fail(key, "strconv.ParseBool: parsing \"" + *v + "\": invalid syntax");
  }
  template <class Int>
  void Integer(const std::string& key, Int& out) {
    auto v = Find(key);
    if (!v) return;
    if (v->empty()) {
      out = 0;
      return;
    }
    // errno is cleared first because strtoll sets it only on failure; a leftover ERANGE would
    // otherwise reject a good value.
    errno = 0;
    char* end = nullptr;
    long long parsed = std::strtoll(v->c_str(), &end, 10);
    bool bad = end == v->c_str() || *end != '\0' || errno == ERANGE;
    // After the text parses, the value must also fit the target type; for example, "5000000000" is
    // refused for a uint32_t field.
    if (!bad && (parsed < static_cast<long long>(std::numeric_limits<Int>::min()) ||
                 static_cast<unsigned long long>(parsed) > static_cast<unsigned long long>(std::numeric_limits<Int>::max()))) {
      bad = true;
    }
    if (std::numeric_limits<Int>::is_signed == false && parsed < 0) bad = true;
    if (bad) {
      Fail(key, "cannot parse \"" + *v + "\" as an integer in range");
      return;
    }
    out = static_cast<Int>(parsed);
  }
  // A TCP or UDP port: an integer from 1 to 65535 (a larger one would wrap to another port).
  void Port(const std::string& key, uint32_t& out) {
    auto v = Find(key);
    if (!v) return;
    uint32_t port = 0;
    // Integer reports a non-number here. An empty value yields 0 and then fails the port check
    // below. "70000" parses but is refused as a port.
    Integer(key, port);
    // error_ also holds failures of earlier keys, so after any earlier failure the port is left
    // untouched; the result is discarded anyway.
    if (error_) return;
    if (port < 1 || port > 65535) return Fail(key, "\"" + *v + "\" is not a port (1-65535)");
    out = port;
  }
  // A comma-separated list; blanks around the items are dropped, and so are empty items.
  void TextList(const std::string& key, std::vector<std::string>& out) {
    auto v = Find(key);
    if (!v) return;
    // Once the key exists, the list replaces the default entirely. For example, " a , ,b," gives
    // {"a","b"}, and an empty value gives an empty list.
    out.clear();
    size_t start = 0;
    // The `<=` allows one final pass that takes the text after the last comma, or the whole text
    // when there is no comma; start = size + 1 then ends the loop.
    while (start <= v->size()) {
      size_t end = v->find(',', start);
      if (end == std::string::npos) end = v->size();
      std::string item = v->substr(start, end - start);
      size_t first = item.find_first_not_of(" \t");
      size_t last = item.find_last_not_of(" \t");
      if (first != std::string::npos) out.push_back(item.substr(first, last - first + 1));
      start = end + 1;
    }
  }
  void Duration(const std::string& key, util::Duration& out) {
    auto v = Find(key);
    if (!v) return;
    auto d = util::ParseDuration(*v);
    if (!d.ok()) return Fail(key, d.error().Text());
    out = *d;
  }
  void LogLevel(const std::string& key, logging::Level& out) {
    auto v = Find(key);
    if (!v) return;
    auto l = logging::ParseLevel(*v);
    if (!l.ok()) return Fail(key, l.error().Text());
    out = *l;
  }
  // Reads six keys under one prefix, from "<key>.enabled" to "<key>.handler.cb_maxrequests".
  void Connection(const std::string& key, configs::ConnectionConfig& c) {
    Bool(key + ".enabled", c.enabled);
    Duration(key + ".interval", c.interval);
    Duration(key + ".timeout", c.timeout);
    Text(key + ".address", c.address);
    Duration(key + ".handler.cb_interval", c.handler.cb_interval);
    Integer(key + ".handler.cb_maxrequests", c.handler.cb_maxrequests);
  }

  util::Error error() const { return error_; }

 private:
  const std::string* Find(const std::string& key) const {
    auto it = keys_.find(key);
    return it == keys_.end() ? nullptr : &it->second;
  }
  void Fail(const std::string& key, const std::string& why) {
    // Only the first failure is kept, so the message names the earliest bad key in Decode's order.
    if (!error_) error_ = util::Error::New("error decoding '" + key + "': " + why);
  }

  const KeyMap& keys_;
  util::Error error_;
};

Config Decode(Decoder& d) {
  Config c;
  d.Port("api.port", c.api.port);
  d.Text("api.host", c.api.host);
  d.TextList("api.cors_allowed_origins", c.api.cors_allowed_origins);
  d.Text("masterdata", c.masterdata);
  d.Text("logging.service", c.logging.service);
  d.Text("logging.team", c.logging.team);
  d.LogLevel("logging.level", c.logging.level);
  d.Bool("logging.json", c.logging.json);
  d.Text("metrics.service", c.metrics.service);
  d.Text("metrics.spool_directory", c.metrics.spool_directory);
  d.Text("metrics.spool_file_name", c.metrics.spool_file_name);
  d.Duration("metrics.flush_interval", c.metrics.flush_interval);
  d.Duration("metrics.aggregation_interval", c.metrics.aggregation_interval);
  auto& a = c.hosts.amqp;
  d.Text("hosts.amqp.url", a.url);
  d.Text("hosts.amqp.authentication", a.authentication);
  d.Text("hosts.amqp.credential", a.credential);
  d.Text("hosts.amqp.secret", a.secret);
  d.Text("hosts.amqp.identifier", a.identifier);
  d.Duration("hosts.amqp.send_timeout", a.send_timeout);
  d.Duration("hosts.amqp.receive_timeout", a.receive_timeout);
  d.Duration("hosts.amqp.accept_message_timeout", a.accept_message_timeout);
  d.Integer("hosts.amqp.max_failures_until_reconnect", a.max_failures_until_reconnect);
  d.Bool("hosts.amqp.debug_tls", a.debug_tls);
  d.Text("hosts.ems", c.hosts.ems);
  d.Connection("hal.ccu", c.hal.ccu);
  d.Connection("hal.dio2", c.hal.dio2);
  d.Connection("hal.flirt_tcms", c.hal.flirt_tcms);
  d.Connection("streams.gnss", c.streams.gnss);
  d.Connection("streams.doorslocked", c.streams.doorslocked);
  d.Connection("streams.nearstop", c.streams.nearstop);
  return c;
}

}  // namespace

util::Result<Config> LoadForConfigName(const std::string& config_name) {
  // The per-type file is looked up among the built-in files; if it is missing but defaults.yml
  // loads, loading still succeeds.
  auto keys = LoadMultiple(kServiceName, BuiltinFiles(), GetDefaultConfigs(config_name), FixedEnvNames());
  if (!keys.ok()) return keys.error();
  Decoder decoder(*keys);
  Config c = Decode(decoder);
  if (util::Error err = decoder.error()) return err;

  // The default is the negated configured value, so an unset DISABLE_CCUCLIENT leaves enabled as
  // configured, while a set one overrides it in either direction.
  auto no_ccu = env::GetEnvOrDefaultBool("DISABLE_CCUCLIENT", !c.hal.ccu.enabled);
  if (!no_ccu.ok()) return no_ccu.error();
  c.hal.ccu.enabled = !*no_ccu;
  auto no_tcms = env::GetEnvOrDefaultBool("DISABLE_FLIRTTCMSCLIENT", !c.hal.flirt_tcms.enabled);
  if (!no_tcms.ok()) return no_tcms.error();
  c.hal.flirt_tcms.enabled = !*no_tcms;
  // IT_HOST has already set hosts.ems through the fixed names; here it also replaces the GNSS
  // stream address, overriding any key-based value, including IT_GNSSDATA_URL.
  if (const char* it_host = std::getenv("IT_HOST")) c.streams.gnss.address = it_host;
  c.logging.level = logging::GetLogLevelForEnv(std::getenv("ENV"), c.logging.level);
  auto dio2 = env::IsDio2();
  if (!dio2.ok()) return dio2.error();
  // DIO2 stays enabled only when both the configuration and env::IsDio2 agree; the environment can
  // turn it off but not on.
  c.hal.dio2.enabled = c.hal.dio2.enabled && *dio2;
  return c;
}

util::Result<Config> Load() { return LoadForConfigName(configutil::GetConfigRollingStockType()); }

}  // namespace quarion::config
