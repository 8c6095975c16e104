// The near-stop measurement: whether the train stands still, as the DIO2 device reports it. It
// converts into one state-determination record (EMS) and into the Nearstop message (AMQP).
// A plain value; copies may travel between tasks.
#pragma once

#include <string>
#include <vector>

#include "common/tristate.pb.h"
#include "quarion/train/nearstop.pb.h"
#include "streams/statedetermination/state_determination.h"
#include "stringutil/stringutil.h"
#include "util/clock.h"
#include "util/result.h"

namespace quarion::nearstop {

struct Measurement {
  util::TimePoint TimeOfMeasurement{};
  stringutil::BoolOption Stopped;  // no known value when the device's text was not 0 or 1
  bool Validity = false;           // the device's own validity flag
  std::string Source;

  // A known stopped value and the device's validity.
  bool IsValid() const;

  // The stopped values differ (whether they are known is not compared).
  bool HasSignificantChange(const Measurement& other) const;

  // One "NearStop" record, "Stopped" or "Rolling" after the value alone; never fails.
  util::Result<std::vector<statedetermination::StateDetermination>> ToStateDetermination(
      const util::Clock& clock = util::SystemClock()) const;

  // Time, stopped TRUE/FALSE when valid (else UNSPECIFIED), and the source when not empty.
  orv::quarion::train::Nearstop ToProto() const;

  // Every field with its name, for log records.
  std::string String() const;

  bool operator==(const Measurement&) const = default;
};

}  // namespace quarion::nearstop
