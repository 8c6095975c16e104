/*
 * Polls an SNMP agent at a fixed interval and hands the results to subscribers. SubscribeToSymbols
 * registers symbol lists with callbacks. StartSNMPGetLoop resolves the symbols to OIDs once and
 * then reconnects in a loop. RunSNMPGetLoop owns one session and issues GETs until an error or a
 * stop, and Dispatch tags each value with its symbol and hands each subscriber its values.
 * Subscriptions must be added before the loop starts, because OIDs are resolved only then.
 */
#include "easysnmp/easysnmp.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "easysnmp/library.h"
#include "util/cancel.h"

namespace quarion::easysnmp {

const util::Error kErrNoSubscriptions =
    util::Error::New("EasySNMP:StartSNMPGetLoop There are no registered symbolSubscriptions, aborting loop");

using internal::PackageLogger;

namespace {

// One spec object, built once, shared by every failure log of the poll loop.
const logging::DupliSpec& FailSpec() {
  static const logging::DupliSpec dupli{"fail", logging::Level::kError, logging::Level::kWarning};
  return dupli;
}

// For example, {"1.3","1.4"} gives "[1.3 1.4]".
std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

}  // namespace

void EasySNMP::SubscribeToSymbols(std::vector<std::string> symbols,
                                  std::function<void(const std::vector<Value>&)> action) {
  subscriptions_.push_back({std::move(symbols), std::move(action)});
}

util::Error EasySNMP::StartSNMPGetLoop(const ClientSettings& client, std::chrono::milliseconds interval,
                                       const LoopOptions& options) {
  const logging::Entry& log = PackageLogger();
  if (subscriptions_.empty()) {
    log.Error(kErrNoSubscriptions.Text());
    return kErrNoSubscriptions;
  }
  std::vector<std::vector<std::string>> lists;
  for (const auto& s : subscriptions_) lists.push_back(s.symbols);
  auto loaded = LoadOIDs(GetUniqueSymbols(lists), options.mib_directory);
  if (!loaded.ok()) return logging::WrapAndLogError(loaded.error(), "Failed to load OIDs");

  LoopArgs args;
  args.symbol_oids = std::move(loaded.value());
  for (auto& so : args.symbol_oids) {
    so.oid += ".0";  // the scalar instance
    args.oids.push_back(so.oid);
  }
  args.interval = interval;
  // The deduplicator is owned here, so it outlives every RunSNMPGetLoop call and failures across
  // reconnects go through the same instance; args holds only a raw pointer.
  auto dedup = std::make_unique<logging::LogDeduplicator>();
  args.dedup = dedup.get();
  args.stop = options.stop;
  while (!options.stop.stop_requested()) {
    args.client = client;  // a fresh copy for every connection
    RunSNMPGetLoop(args);
    log.Debug("EasySNMP Sleeping 10s after failure.");
    // Every return from RunSNMPGetLoop, whether from an error or a stop, comes here. A stop during
    // the pause ends the loop, and the function then returns no error.
    if (!util::SleepFor(options.stop, options.failure_pause)) break;
  }
  return {};
}

void EasySNMP::RunSNMPGetLoop(const LoopArgs& args) {
  const logging::Entry& log = PackageLogger();
  log.Debugf("Connecting to %s", args.client.String().c_str());
  auto session = Session::Connect(args.client);
  if (!session.ok()) {
    args.dedup->Log(log.WithField("Target", args.client.target).WithError(session.error()), FailSpec(),
                    {"SNMP Connect Failed."});
    return;
  }
  // The session closes when this function returns, whatever the reason.
  std::unique_ptr<Session> conn = std::move(session.value());
  const std::string oids_text = ListText(args.oids);

  using Steady = std::chrono::steady_clock;
  std::optional<Steady::time_point> previous_start;
  while (true) {
    // The first GET waits only 1 ms; later ones wait the rest of the interval, measured from the
    // previous GET's start. For example, with an interval of 1000 ms, a GET that took 300 ms
    // leaves 700 ms, and one that took 1200 ms falls to the 1 ms floor.
    std::chrono::milliseconds pause{1};
    if (previous_start) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(args.interval - (Steady::now() - *previous_start));
      pause = std::max(left, std::chrono::milliseconds(1));
    }
    log.Debugf("EasySNMP Will  sleep %lldms.", static_cast<long long>(pause.count()));
    if (!util::SleepFor(args.stop, pause)) return;
    previous_start = Steady::now();

    std::vector<std::string> unsupported;
    // Any failure below returns, which closes the session, and the outer loop reconnects.
    auto response = conn->Get(args.oids, &unsupported);
    if (!response.ok()) {
      args.dedup->Log(log.WithField("oids", oids_text).WithError(response.error()), FailSpec(),
                      {"EasySNMP SNMP GET error."});
      return;
    }
    if (response->error_status != 0) {
      args.dedup->Log(log.WithField("oids", oids_text), FailSpec(),
                      {"EasySNMP SNMP GET Failed.", ErrorStatusName(response->error_status)});
      return;
    }
    // Unsupported types are only logged; dispatching still goes ahead.
    for (const auto& type : unsupported) log.Errorf("Unsupported SnmpPDU variable type: %s", type.c_str());
    Dispatch(std::move(response->values), args.symbol_oids);
  }
}

void EasySNMP::Dispatch(std::vector<Value> values, const std::vector<SymbolOID>& symbol_oids) {
  for (auto& v : values) {
    for (const auto& so : symbol_oids) {
      // A value takes the symbol of the first SymbolOID that matches per AreEqualExceptPrefix;
      // unmatched values keep the symbol they came with.
      if (AreEqualExceptPrefix(v.oid, so.oid)) {
        v.symbol = so.symbol;
        break;
      }
    }
  }
  for (const auto& sub : subscriptions_) {
    std::vector<Value> mine;
    // Values are gathered in the order of the subscriber's symbols. A symbol listed twice yields
    // its values twice, and the action runs even with an empty list.
    for (const auto& name : sub.symbols) {
      for (const auto& v : values) {
        if (v.symbol == name) mine.push_back(v);
      }
    }
    if (sub.action) sub.action(mine);
  }
}

}  // namespace quarion::easysnmp
