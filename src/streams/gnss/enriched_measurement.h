// A GNSS fix as the GNSS stream publishes it: the raw Measurement with the result of checking the
// antenna position, the vehicle's centre position when it could be computed, whether the heading
// can be trusted, and whether the fix comes from the preferred antenna. Plain values; no sharing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "streams/gnss/measurement.h"

namespace quarion::streams::gnss {

enum class PositionType { kAntenna = 0, kCenter = 1 };

// "Antenna", "Center"; another value "PositionType(<n>)".
std::string String(PositionType t);

struct AntennaPositionValidationResult {
  bool IsReliable = false;
  std::vector<std::string> Errors;  // the failed check codes, in check order
  bool operator==(const AntennaPositionValidationResult&) const = default;
};

struct CalculatedPosition {
  double Latitude = 0;
  double Longitude = 0;
  std::string Time;  // the fix's Position.Time
  PositionType Type = PositionType::kAntenna;
  bool operator==(const CalculatedPosition&) const = default;
};

struct EnrichedMeasurement {
  gnss::Measurement Measurement;
  AntennaPositionValidationResult PositionValidationResult;
  std::optional<gnss::CalculatedPosition> CalculatedPosition;
  bool IsReliableHeading = false;
  std::string ReliableHeadingFailureReason;  // empty when reliable
  bool IsPreferredAntenna = false;
};

// Field-by-field text, each field with its name.
std::string ToString(const EnrichedMeasurement& e);

}  // namespace quarion::streams::gnss
