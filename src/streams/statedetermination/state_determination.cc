/*
 * Builds state-determination records and renders them per destination: BodiesFor picks JSON text
 * or map fields by destination name, ToJSON escapes its compact output with HTMLSafe, and
 * Destinations lists the topic and the queue that each record goes to.
 */
#include "streams/statedetermination/state_determination.h"

#include <nlohmann/json.hpp>

#include "datetimeutil/rfc3339.h"
#include "rollingstock/rollingstock.h"

namespace quarion::statedetermination {

namespace {

// The IT platform's JSON reader was written against HTML-safe JSON: <, > and & inside texts come
// escaped, as do the two Unicode line separators.
std::string HTMLSafe(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (c == '<') {
      // These characters can only occur inside JSON strings, so the escape keeps the document
      // valid JSON.
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      // U+2028 and U+2029 arrive as the three raw UTF-8 bytes E2 80 A8 or A9, because the dump
      // leaves non-ASCII text unescaped; skipping two more bytes consumes the whole character.
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::vector<emsclient::MapField> StateDetermination::ToMapFields() const {
  return {
      {"rollingStockNumber", RollingStockNumber},
      {"timeOfGeneration", TimeOfGeneration},
      {"stateSource", StateSource},
      {"stateTime", StateTime},
      {"stateName", StateName},
      {"stateValue", StateValue},
      {"stateValidity", StateValidity},
  };
}

std::string StateDetermination::ToJSON() const {
  // ordered_json keeps insertion order, so the keys come out in field order.
  nlohmann::ordered_json j;
  j["rollingStockNumber"] = RollingStockNumber;
  j["timeOfGeneration"] = TimeOfGeneration;
  j["stateSource"] = StateSource;
  j["stateTime"] = StateTime;
  j["stateName"] = StateName;
  j["stateValue"] = StateValue;
  j["stateValidity"] = StateValidity;
  // Texts from the device may hold invalid UTF-8; it is replaced rather than refused.
  return HTMLSafe(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

StateDetermination NewStateDetermination(std::string source, std::string name, std::string value,
                                         bool validity, const util::Clock& clock) {
  // One reading of the clock, cut to whole seconds, stamps both times.
  std::string now = datetimeutil::RFC3339Seconds(clock.Now());
  return StateDetermination{
      .RollingStockNumber = rollingstock::GetRollingStockNumber(),
      .TimeOfGeneration = now,
      .StateSource = std::move(source),
      .StateTime = now,
      .StateName = std::move(name),
      .StateValue = std::move(value),
      .StateValidity = validity,
  };
}

std::vector<emsclient::Destination> Destinations() {
  // Topic first, then queue: the order in which the handler sends.
  return {
      {std::string(kTopic), emsclient::DestinationType::kTopic},
      {std::string(kQueue), emsclient::DestinationType::kQueue},
  };
}

std::vector<Body> BodiesFor(std::string_view destination,
                            const std::vector<StateDetermination>& records) {
  // Decided once for all records: the queue name begins with the prefix and gets JSON, while the
  // topic does not and gets map fields.
  const bool json = destination.starts_with(kJSONDestinationPrefix);
  std::vector<Body> bodies;
  bodies.reserve(records.size());
  for (const auto& r : records) {
    if (json) {
      bodies.emplace_back(r.ToJSON());
    } else {
      bodies.emplace_back(r.ToMapFields());
    }
  }
  return bodies;
}

}  // namespace quarion::statedetermination
