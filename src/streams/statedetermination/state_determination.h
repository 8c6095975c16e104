// StateDetermination is the record through which the on-board IT platform learns the train's door
// and near-stop states over EMS: every record goes once as a map message to a topic and once as
// JSON text to a queue. This file holds the record, its two body forms and the choice of body per
// destination; the streams convert their measurements into records (doorslocked, nearstop).
//
// Records are plain values. The functions here read the clock and the rolling-stock identity
// cache and are otherwise free of shared state, so they may be called from any task.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "emsclient/destination.h"
#include "emsclient/map_field.h"
#include "util/clock.h"

namespace quarion::statedetermination {

// The topic that receives every record as a map message.
inline constexpr std::string_view kTopic = "NL.ZT.IT.SOLVARA.STATEDETERMINATION.INBOUND.T.01";
// The queue that receives every record as JSON text.
inline constexpr std::string_view kQueue = "vt.raw.statedetermination.01";
// Destinations whose name begins with this get JSON text; every other one a map message.
inline constexpr std::string_view kJSONDestinationPrefix = "vt.raw.";

// Fields in the order the IT platform expects them; each field's JSON key and map-field name is
// the lower-camel-case form of its name.
struct StateDetermination {
  std::string RollingStockNumber;  // "rollingStockNumber"
  std::string TimeOfGeneration;    // "timeOfGeneration": UTC, whole seconds, "Z"
  std::string StateSource;         // "stateSource"
  std::string StateTime;           // "stateTime": the same time as TimeOfGeneration
  std::string StateName;           // "stateName"
  std::string StateValue;          // "stateValue"
  bool StateValidity = false;      // "stateValidity"

  // The seven fields as map-message fields, in field order: six texts and one boolean.
  std::vector<emsclient::MapField> ToMapFields() const;

  // One JSON object with the seven keys in field order, without blanks, validity as a boolean.
  std::string ToJSON() const;

  bool operator==(const StateDetermination&) const = default;
};

// A record about `name` with `value`, stamped with this train's rolling-stock number and the
// clock's current time (taken once, so both times are equal).
StateDetermination NewStateDetermination(std::string source, std::string name, std::string value,
                                         bool validity, const util::Clock& clock);

// The destinations of every state-determination handler, in sending order: the topic, then the
// queue.
std::vector<emsclient::Destination> Destinations();

// One EMS message body: a text message or a map message.
using Body = std::variant<std::string, std::vector<emsclient::MapField>>;

// The bodies of `records` for the destination named `destination`, in record order: JSON text for
// a name beginning with "vt.raw.", map fields otherwise.
std::vector<Body> BodiesFor(std::string_view destination,
                            const std::vector<StateDetermination>& records);

}  // namespace quarion::statedetermination
