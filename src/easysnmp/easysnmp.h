// EasySNMP polls named MIB variables of one SNMP agent at a fixed interval and hands their values
// to subscribers. A caller registers subscriptions (names written "MODULE::symbol" and an action),
// then starts the poll loop on its own task with the client settings and the interval. The names
// are resolved once through the MIB module "STADLER-IM-MIB"; then one connection after another
// sends one GET for all OIDs per interval and gives each subscription the values of its names in
// its own order. A connection that fails is closed and, after a pause, replaced, for ever.
//
// Ownership and threads: EasySNMP owns its subscriptions. Subscribe before the loop starts; the
// loop then reads them, the resolved OIDs and its deduplicator on its task only, and runs the
// actions there one after the other (a slow action delays the next GET).
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "easysnmp/mib.h"
#include "easysnmp/snmp_client.h"
#include "easysnmp/value.h"
#include "logging/log_deduplicator.h"
#include "util/error.h"

namespace quarion::easysnmp {

struct SymbolSubscription {
  std::vector<std::string> symbols;
  std::function<void(const std::vector<Value>&)> action;
};

// Sentinel: the loop was started without a subscription.
extern const util::Error kErrNoSubscriptions;

// How the loop is run. The defaults are the service's; tests shorten the pause and stop the loop.
struct LoopOptions {
  std::string mib_directory = kDefaultMIBDirectory;
  // The pause after a connection has ended.
  std::chrono::milliseconds failure_pause{std::chrono::seconds(10)};
  // A stop request ends the loop at its next pause or GET; the service never asks.
  std::stop_token stop;
};

class EasySNMP {
 public:
  // Appends one subscription.
  void SubscribeToSymbols(std::vector<std::string> symbols, std::function<void(const std::vector<Value>&)> action);

  // Resolves the names and polls for ever on the caller's task. Returns an error only when the
  // loop cannot start: kErrNoSubscriptions, or "Failed to load OIDs: <cause>" when the MIB module
  // cannot be loaded or a name is not in it (each logged at error level). Returns no error when
  // `options.stop` is requested.
  util::Error StartSNMPGetLoop(const ClientSettings& client, std::chrono::milliseconds interval,
                               const LoopOptions& options = {});

  const std::vector<SymbolSubscription>& subscriptions() const { return subscriptions_; }

 private:
  struct LoopArgs {
    ClientSettings client;
    std::vector<SymbolOID> symbol_oids;
    std::vector<std::string> oids;  // in the order of symbol_oids, with ".0"
    std::chrono::milliseconds interval;
    logging::LogDeduplicator* dedup;
    std::stop_token stop;
  };
  // One connection, from its connect to its first failure (or a stop request).
  void RunSNMPGetLoop(const LoopArgs& args);
  void Dispatch(std::vector<Value> values, const std::vector<SymbolOID>& symbol_oids);

  std::vector<SymbolSubscription> subscriptions_;
};

}  // namespace quarion::easysnmp
