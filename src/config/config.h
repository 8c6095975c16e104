// The service's configuration tree. Load builds it once at start-up from the built-in defaults,
// the defaults of this train's type and the environment; afterwards it is only read, so it may be
// shared between threads. The tree holds the AMQP secret: never log it as a whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "configs/configs.h"
#include "logging/logging.h"
#include "util/result.h"

namespace quarion::config {

struct APIConfig {
  uint32_t port = 0;
  std::string host;  // listen address; empty means all interfaces
  // Origins that browsers may call the API from ("*" allows every origin). Written in the
  // configuration as one text, the origins separated by commas.
  std::vector<std::string> cors_allowed_origins;
};

struct HostsConfig {
  configs::AMQPConfig amqp;
  std::string ems;  // the EMS server's host
};

struct HALConfig {
  configs::ConnectionConfig ccu;
  configs::ConnectionConfig dio2;
  configs::ConnectionConfig flirt_tcms;
};

struct StreamsConfig {
  configs::ConnectionConfig gnss;
  configs::ConnectionConfig doorslocked;
  configs::ConnectionConfig nearstop;
};

struct Config {
  APIConfig api;
  std::string masterdata;
  logging::Config logging;
  configs::ChainMonitoringConfig metrics;
  HostsConfig hosts;
  HALConfig hal;
  StreamsConfig streams;
};

// Loads the tree: built-in files, QUARION__ variables, the fixed names, then the switches
// DISABLE_CCUCLIENT, DISABLE_FLIRTTCMSCLIENT, IT_HOST, ENV and HUVA_RSU_DIO2. Fails on a value
// that does not convert to its key's type and on a boolean switch with a wrong word. Ends the
// process (fatal) when HUVA_RSU_TYPE is unset.
util::Result<Config> Load();

// Load for an explicit configuration name (tests and tools).
util::Result<Config> LoadForConfigName(const std::string& config_name);

}  // namespace quarion::config
