// The two small records that every body sent to the IT platform embeds: the header object (put
// under the key "QVD-Header" by the body's owner) and the measurement metadata. Both always
// write both keys, in the order below. Plain values.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quarion::itclient {

struct QVDHeader {
  std::string rolling_stock_number;  // "rollingStockNumber"
  std::string time_of_generation;    // "timeOfGeneration", an RFC3339Time text
};

struct MeasurementMetaData {
  std::string source;               // "source"
  std::string time_of_measurement;  // "timeOfMeasurement", an RFC3339Time text
};

// Work with nlohmann::json and nlohmann::ordered_json alike (use the ordered one for bodies).
template <class BasicJson>
void to_json(BasicJson& j, const QVDHeader& h) {
  j = BasicJson::object();
  j["rollingStockNumber"] = h.rolling_stock_number;
  j["timeOfGeneration"] = h.time_of_generation;
}

template <class BasicJson>
void to_json(BasicJson& j, const MeasurementMetaData& m) {
  j = BasicJson::object();
  j["source"] = m.source;
  j["timeOfMeasurement"] = m.time_of_measurement;
}

}  // namespace quarion::itclient
