/*
 * Converts a near-stop measurement into its EMS record, its AMQP message and a log text, and
 * decides its validity and whether it changed against an earlier measurement.
 */
#include "streams/nearstop/measurement.h"

#include <chrono>

#include "datetimeutil/rfc3339.h"
#include "proto/timestamp.h"

namespace quarion::nearstop {

namespace {
const char* Bool(bool b) { return b ? "true" : "false"; }
}  // namespace

bool Measurement::IsValid() const { return Stopped.HasValidValue && Validity; }

bool Measurement::HasSignificantChange(const Measurement& other) const {
  // Compares Value alone, so a known false followed by an unknown value whose Value stayed false
  // counts as no change.
  return Stopped.Value != other.Stopped.Value;
}

util::Result<std::vector<statedetermination::StateDetermination>> Measurement::ToStateDetermination(
    const util::Clock& clock) const {
  // The value text follows Stopped.Value even when it is unknown, and validity carries only the
  // device flag, not IsValid.
  return std::vector<statedetermination::StateDetermination>{
      statedetermination::NewStateDetermination(Source, "NearStop",
                                                Stopped.Value ? "Stopped" : "Rolling", Validity,
                                                clock)};
}

orv::quarion::train::Nearstop Measurement::ToProto() const {
  orv::quarion::train::Nearstop msg;
  *msg.mutable_timestamp() = proto::ToTimestamp(TimeOfMeasurement);
  // Needs both a known value and the device flag; if either is missing the message carries
  // UNSPECIFIED.
  if (IsValid()) {
    msg.set_stopped(Stopped.Value ? orv::common::TRUE : orv::common::FALSE);
  } else {
    msg.set_stopped(orv::common::UNSPECIFIED);
  }
  if (!Source.empty()) msg.set_source(Source);
  return msg;
}

std::string Measurement::String() const {
  return "{TimeOfMeasurement:" + datetimeutil::RFC3339Time{TimeOfMeasurement}.RFC3339String() +
         " Stopped:{HasValidValue:" + Bool(Stopped.HasValidValue) + " Value:" +
         Bool(Stopped.Value) + "} Validity:" + Bool(Validity) + " Source:" + Source + "}";
}

}  // namespace quarion::nearstop
