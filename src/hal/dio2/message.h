// The JSON message in which the DIO2 device reports its state determinations, how it is read
// from a request body, checked, and turned into doors-locked and near-stop measurements.
//
// Plain values and pure functions (Validate reads the rolling-stock identity cache); thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "datetimeutil/rfc3339.h"
#include "streams/doorslocked/measurement.h"
#include "streams/nearstop/measurement.h"
#include "util/error.h"
#include "util/result.h"

namespace quarion::dio2 {

// The JSON object under "header".
struct DIO2MessageHeader {
  datetimeutil::RFC3339Time MessageCreation;  // "messageCreation"
  std::string MessageType;                    // "messageType": "StateDeterminations"
  std::string RollingStockNumber;             // "rollingStockNumber": the sender's train
  int64_t SequenceNumber = 0;                 // "sequenceNumber"

  bool operator==(const DIO2MessageHeader& o) const = default;
};

// What a state is about, after its name.
enum class StateType { kUnknown = 0, kDoorsLocked = 1, kNearStop = 2 };

// One element of "StateDeterminations".
struct State {
  std::string Name;                     // "name": "DIO0", "DIO1" or "DIO2"
  std::string Source;                   // "source"
  datetimeutil::RFC3339Time StateTime;  // "stateTime"
  std::string Validity;                 // "validity": "1" valid
  std::string Value;                    // "value": "0" or "1"

  // DIO0 and DIO1 are doors locked, DIO2 near stop; every other name (compared exactly) unknown.
  StateType GetType() const;
  // 1 (left) for DIO0, 2 (right) for DIO1, 0 otherwise.
  doorslocked::DoorSide GetDoorSide() const;

  using Converted = std::variant<doorslocked::Measurement, nearstop::Measurement>;
  // The measurement of this state. The device's "1" means "not locked" for the doors and
  // "stopped" for the near stop; a value other than 0 or 1 gives a measurement whose value is not
  // known; a validity other than "1" gives not valid. Unknown names: "%s is not a valid state".
  util::Result<Converted> Convert() const;

  std::string String() const;  // every field with its name
};

// The whole request body.
struct StateDeterminationsMessage {
  DIO2MessageHeader Header;  // "header"
  std::vector<State> Body;   // "StateDeterminations", in array order

  // Checks, in order: a header equal to the empty header ("header cannot be empty"), the message
  // type ("incorrect message type %s in header"), the rolling-stock number against this train's
  // ("message rolling stock number %s is not equal to expected %s"), and an empty state list
  // ("body cannot contain zero elements"). The receiver does not call it.
  util::Error Validate() const;

  std::string String() const;  // every field with its name
};

// Reads the first JSON value of `body` into a message. Keys match without regard to case (of two
// matching keys of one object the later in the body wins), other keys are ignored and missing keys
// leave their fields empty. An integer that does not fit its field is an error, not wrapped. A body that is no JSON object (or
// null), a value of the wrong JSON type or a time that does not parse is an error.
util::Result<StateDeterminationsMessage> Unmarshal(std::string_view body);

// The measurements of every state: doors locked and near stop, each in array order. A state that
// does not convert is traced and its error joined to the result's error; the lists are then not to
// be sent.
struct Conversion {
  std::vector<doorslocked::Measurement> doors_locked;
  std::vector<nearstop::Measurement> near_stop;
  util::Error error;
};
Conversion ConvertMessage(const StateDeterminationsMessage& message);

}  // namespace quarion::dio2
