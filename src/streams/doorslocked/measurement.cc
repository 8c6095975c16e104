/*
 * Implements the doors-locked measurement and the per-side map: validity and change checks,
 * conversion of one side or both into state-determination records and Doorslocked messages, and
 * text for logs. Measurements stores shared pointers to const measurements, so Of, Set and Merge
 * share a measurement between maps rather than changing it. Get is the lookup the conversions go
 * through.
 */
#include "streams/doorslocked/measurement.h"

#include <chrono>

#include "datetimeutil/rfc3339.h"
#include "proto/timestamp.h"

namespace quarion::doorslocked {

namespace {

const char* Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

// Side 0 is a Measurement's default, so a measurement whose side was never set is never valid.
bool Measurement::IsValid() const { return DoorSide != 0 && IsLocked.HasValidValue && Validity; }

bool Measurement::HasSignificantChange(const Measurement& other) const {
  // Only the values are compared: an unknown value whose Value is false against a known false
  // counts as no change.
  return IsLocked.Value != other.IsLocked.Value;
}

statedetermination::StateDetermination Measurement::ToStateDetermination(
    const util::Clock& clock) const {
  std::string name = "Unknown";
  std::string value = "Unknown";
  // A side other than 1 or 2 gives "Unknown" for both name and value; for sides 1 and 2 the value
  // follows IsLocked.Value even when HasValidValue is false.
  if (DoorSide == kLeft || DoorSide == kRight) {
    name = DoorSide == kLeft ? "DoorLeft" : "DoorRight";
    value = IsLocked.Value ? "Locked" : "Unlocked";
  }
  return statedetermination::NewStateDetermination(Source, std::move(name), std::move(value),
                                                   Validity, clock);
}

orv::common::Tristate Measurement::GetProtoLockedTristate() const {
  // A known locked value with Validity false still yields UNSPECIFIED, not its value.
  if (!IsValid()) return orv::common::UNSPECIFIED;
  return IsLocked.Value ? orv::common::TRUE : orv::common::FALSE;
}

orv::common::Tristate GetProtoLockedTristate(const Measurement* m) {
  return m == nullptr ? orv::common::UNSPECIFIED : m->GetProtoLockedTristate();
}

orv::quarion::train::Doorslocked::State Measurement::ToProtoDoorslockedState() const {
  orv::quarion::train::Doorslocked::State state;
  *state.mutable_timestamp() = proto::ToTimestamp(TimeOfMeasurement);
  state.set_locked(GetProtoLockedTristate());
  if (!Source.empty()) state.set_source(Source);
  return state;
}

std::string Measurement::String() const {
  return "{TimeOfMeasurement:" + datetimeutil::RFC3339Time{TimeOfMeasurement}.RFC3339String() +
         " DoorSide:" + std::to_string(DoorSide) + " IsLocked:{HasValidValue:" +
         Bool(IsLocked.HasValidValue) + " Value:" + Bool(IsLocked.Value) +
         "} Validity:" + Bool(Validity) + " Source:" + Source + "}";
}

Measurements Measurements::Of(const Measurement& m) {
  return Measurements(Map{{m.DoorSide, std::make_shared<const Measurement>(m)}});
}

const Measurement* Measurements::Get(DoorSide side) const {
  auto it = entries_.find(side);
  return it == entries_.end() ? nullptr : it->second.get();
}

util::Result<std::vector<statedetermination::StateDetermination>>
Measurements::ToStateDetermination(const util::Clock& clock) const {
  std::vector<statedetermination::StateDetermination> records;
  // The two tracked sides are visited in fixed order, so the left record comes first; entries
  // under any other side never produce a record.
  for (DoorSide side : {kLeft, kRight}) {
    if (const Measurement* m = Get(side)) records.push_back(m->ToStateDetermination(clock));
  }
  if (records.empty()) return kErrNoDoorSide;
  return records;
}

util::Result<orv::quarion::train::Doorslocked> Measurements::ToProto() const {
  const Measurement* left = Get(kLeft);
  const Measurement* right = Get(kRight);
  if (left == nullptr && right == nullptr) return kErrNoDoorSide;
  orv::quarion::train::Doorslocked msg;
  if (left != nullptr) *msg.mutable_side1() = left->ToProtoDoorslockedState();
  if (right != nullptr) *msg.mutable_side2() = right->ToProtoDoorslockedState();
  return msg;
}

bool Measurements::IsValid() const {
  for (const auto& [side, m] : entries_) {
    if (m == nullptr || !m->IsValid()) return false;
  }
  return true;
}

bool Measurements::HasSignificantChange(const Measurements& previous) const {
  // Starts true and only ever ANDs. With {1: locked, 2: unlocked} against a previous {1: locked,
  // 2: locked}, side 1 is unchanged, so the result is false although side 2 changed. A side
  // missing from previous leaves the result as it is.
  bool changed = true;
  for (const auto& [side, m] : entries_) {
    if (side == 0) continue;
    // A null entry returns true at once, before any later side is looked at.
    if (m == nullptr) return true;
    if (const Measurement* prev = previous.Get(side)) {
      changed = changed && m->HasSignificantChange(*prev);
    }
  }
  return changed;
}

void Measurements::Merge(const Measurements& other) {
  // Shared pointers are assigned, so no measurement is copied.
  for (const auto& [side, m] : other.entries_) entries_[side] = m;
}

std::string Measurements::String() const {
  std::string out = "map[";
  bool first = true;
  for (const auto& [side, m] : entries_) {
    if (!first) out += " ";
    first = false;
    out += std::to_string(side) + ":" + (m ? m->String() : "<nil>");
  }
  return out + "]";
}

bool Measurements::operator==(const Measurements& o) const {
  if (entries_.size() != o.entries_.size()) return false;
  for (const auto& [side, m] : entries_) {
    auto it = o.entries_.find(side);
    if (it == o.entries_.end()) return false;
    const Measurement* a = m.get();
    const Measurement* b = it->second.get();
    if ((a == nullptr) != (b == nullptr)) return false;
    if (a != nullptr && !(*a == *b)) return false;
  }
  return true;
}

}  // namespace quarion::doorslocked
