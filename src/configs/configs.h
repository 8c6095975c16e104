// Settings records shared by several packages: the record of every input adapter and stream,
// the circuit-breaker options of a sender handler, and the chain-monitoring and AMQP sections.
// Plain data, filled once by the configuration loader and then only read.
#pragma once

#include <cstdint>
#include <string>

#include "util/duration.h"

namespace quarion::configs {

// Options of a sender handler's circuit breaker.
struct HandlerOptions {
  util::Duration cb_interval{0};  // counting interval of the circuit breaker
  uint32_t cb_maxrequests = 0;    // trial calls admitted when half-open (0 means 1)
};

// The settings record of every input adapter and stream.
struct ConnectionConfig {
  bool enabled = false;
  util::Duration interval{0};
  util::Duration timeout{0};
  std::string address;
  HandlerOptions handler;
};

// The `metrics` section (chain monitoring).
struct ChainMonitoringConfig {
  std::string service;
  std::string spool_directory;
  std::string spool_file_name;
  util::Duration flush_interval{0};
  util::Duration aggregation_interval{0};
};

// The `hosts.amqp` section. `secret` is a password: it is never logged.
struct AMQPConfig {
  std::string url;
  std::string authentication;
  std::string credential;
  std::string secret;
  std::string identifier;
  util::Duration send_timeout{0};
  util::Duration receive_timeout{0};
  util::Duration accept_message_timeout{0};
  int64_t max_failures_until_reconnect = 0;
  bool debug_tls = false;
};

}  // namespace quarion::configs
