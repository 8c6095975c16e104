/*
 * Gives the text forms used in log records: the name of a position type, and every field of an
 * enriched fix with nested values written field by field.
 */
#include "streams/gnss/enriched_measurement.h"

namespace quarion::streams::gnss {

std::string String(PositionType t) {
  switch (t) {
    case PositionType::kAntenna:
      return "Antenna";
    case PositionType::kCenter:
      return "Center";
  }
  // For example, static_cast<PositionType>(5) prints "PositionType(5)".
  return "PositionType(" + std::to_string(static_cast<int>(t)) + ")";
}

std::string ToString(const EnrichedMeasurement& e) {
  std::string errors = "[";
  // Errors are joined with single spaces inside brackets, so {"a","b"} gives "[a b]" and no errors
  // give "[]".
  for (size_t i = 0; i < e.PositionValidationResult.Errors.size(); ++i) {
    if (i > 0) errors += " ";
    errors += e.PositionValidationResult.Errors[i];
  }
  errors += "]";
  std::string calculated = "<nil>";
  if (e.CalculatedPosition) {
    const auto& c = *e.CalculatedPosition;
    calculated = "{Latitude:" + FormatFloat(c.Latitude) + " Longitude:" + FormatFloat(c.Longitude) +
                 " Time:" + c.Time + " Type:" + String(c.Type) + "}";
  }
  // Booleans print as true or false. The failure reason is written as is, so an empty reason
  // leaves nothing after its label.
  return "{Measurement:" + ToString(e.Measurement) + " PositionValidationResult:{IsReliable:" +
         (e.PositionValidationResult.IsReliable ? "true" : "false") + " Errors:" + errors +
         "} CalculatedPosition:" + calculated + " IsReliableHeading:" + (e.IsReliableHeading ? "true" : "false") +
         " ReliableHeadingFailureReason:" + e.ReliableHeadingFailureReason +
         " IsPreferredAntenna:" + (e.IsPreferredAntenna ? "true" : "false") + "}";
}

}  // namespace quarion::streams::gnss
