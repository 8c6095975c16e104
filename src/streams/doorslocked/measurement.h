// The doors-locked measurements: one Measurement per door side as the DIO2 receiver delivers it,
// and Measurements, the latest measurement of each side as the doors-locked stream reports it.
// Both convert into state-determination records (EMS) and into the Doorslocked message (AMQP).
//
// Values. A Measurements holds its measurements through shared pointers to const: a measurement is
// never changed once made, so copies of a Measurements (the periodic sender's snapshot) may be read
// on another task while the stream goes on. A Measurements object itself is not thread-safe.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/tristate.pb.h"
#include "quarion/train/doorslocked.pb.h"
#include "streams/statedetermination/state_determination.h"
#include "stringutil/stringutil.h"
#include "util/clock.h"
#include "util/result.h"

namespace quarion::doorslocked {

// Which side of the train: 1 left, 2 right. Other values can arrive but are not tracked.
using DoorSide = int;
inline constexpr DoorSide kLeft = 1;
inline constexpr DoorSide kRight = 2;

struct Measurement {
  util::TimePoint TimeOfMeasurement{};
  ::quarion::doorslocked::DoorSide DoorSide = 0;
  stringutil::BoolOption IsLocked;  // no known value when the device's text was not 0 or 1
  bool Validity = false;            // the device's own validity flag
  std::string Source;

  // A known side (not 0), a known locked value and the device's validity.
  bool IsValid() const;

  // The locked values differ (whether they are known is not compared).
  bool HasSignificantChange(const Measurement& other) const;

  // "DoorLeft" / "DoorRight" / "Unknown" with "Locked" or "Unlocked" (taken from the value alone).
  statedetermination::StateDetermination ToStateDetermination(
      const util::Clock& clock = util::SystemClock()) const;

  // TRUE or FALSE after the locked value when the measurement is valid, else UNSPECIFIED.
  orv::common::Tristate GetProtoLockedTristate() const;

  // The message state: time, locked tristate, and the source when it is not empty.
  orv::quarion::train::Doorslocked::State ToProtoDoorslockedState() const;

  // Every field with its name, for log records.
  std::string String() const;

  bool operator==(const Measurement&) const = default;
};

// UNSPECIFIED for no measurement, else the measurement's own.
orv::common::Tristate GetProtoLockedTristate(const Measurement* m);

// Maps a door side to its latest measurement. An entry may hold no measurement.
class Measurements {
 public:
  using Map = std::map<DoorSide, std::shared_ptr<const Measurement>>;

  Measurements() = default;
  explicit Measurements(Map entries) : entries_(std::move(entries)) {}
  // A map holding `m` alone, under its side.
  static Measurements Of(const Measurement& m);

  const Map& entries() const { return entries_; }
  // The measurement of `side`, or null.
  const Measurement* Get(DoorSide side) const;
  void Set(DoorSide side, std::shared_ptr<const Measurement> m) { entries_[side] = std::move(m); }

  // One record for side 1 when present, then one for side 2; other sides are ignored. Neither
  // present: "at least one door side must be provided".
  util::Result<std::vector<statedetermination::StateDetermination>> ToStateDetermination(
      const util::Clock& clock = util::SystemClock()) const;

  // side1 and side2 from the measurements of sides 1 and 2, a missing side left out. Neither
  // present: "at least one door side must be provided".
  util::Result<orv::quarion::train::Doorslocked> ToProto() const;

  // Every entry holds a measurement and each is valid; an empty map is valid.
  bool IsValid() const;

  // True unless some side that has a previous measurement kept its locked value; an entry
  // without a measurement makes it true at once; side 0 is not looked at.
  bool HasSignificantChange(const Measurements& previous) const;

  // Copies every entry of `other` into this map, replacing entries of the same side.
  void Merge(const Measurements& other);

  // Every side with its measurement, for log records.
  std::string String() const;

  bool operator==(const Measurements& o) const;

 private:
  Map entries_;
};

// The error of a report that holds neither door side.
inline const util::Error kErrNoDoorSide = util::Error::New("at least one door side must be provided");

}  // namespace quarion::doorslocked
