// NewStateDeterminationEMSHandler builds the EMS handler that the doors-locked and near-stop
// streams share between their periodic and event senders: every report becomes its
// state-determination records, sent to the topic as map messages and then to the queue as JSON
// text (see state_determination.h).
//
// T is the report type of a stream; it must offer
//   util::Result<std::vector<StateDetermination>> ToStateDetermination(const util::Clock&) const
// A report that gives an error (a doors-locked report without a door side) sends nothing.
//
// The handler is as thread-safe as sender::Handler; the client belongs to the start-up.
#pragma once

#include <memory>
#include <vector>

#include "configs/configs.h"
#include "emsclient/client.h"
#include "sender/ems_handler.h"
#include "sender/handler.h"
#include "sender/options.h"
#include "streams/statedetermination/state_determination.h"
#include "util/clock.h"
#include "util/result.h"

namespace quarion::statedetermination {

// The EMS items of one report for the destination `name`: none when the report has no records.
// The records are made anew for each destination, so their times are those of that moment.
template <class T>
std::vector<sender::EMSItem> EMSItemsFor(const std::string& name, const T& report,
                                         const util::Clock& clock) {
  auto records = report.ToStateDetermination(clock);
  if (!records.ok()) return {};
  std::vector<sender::EMSItem> items;
  for (Body& body : BodiesFor(name, *records)) {
    std::visit([&](auto& b) { items.emplace_back(std::move(b)); }, body);
  }
  return items;
}

// The handler over `client` (absent: "client cannot be nil") with the two destinations, topic
// first. `clock` stamps the records and must outlive the handler.
template <class T>
util::Result<std::shared_ptr<sender::Handler<T>>> NewStateDeterminationEMSHandler(
    std::shared_ptr<emsclient::Client> client, const configs::HandlerOptions& handler_options,
    sender::LoggingOptions logging_options, sender::HandlerEnv env = {},
    const util::Clock& clock = util::SystemClock()) {
  sender::EMSOptions options;
  options.handler_options = handler_options;
  options.client = std::move(client);
  options.destinations = Destinations();
  return sender::NewEMSHandler<T>(
      std::move(options), std::move(logging_options),
      [&clock](const std::string& name, const T& report) { return EMSItemsFor(name, report, clock); },
      std::move(env));
}

}  // namespace quarion::statedetermination
