#include "hal/dio2/message.h"

#include <cctype>
#include <sstream>

#include <nlohmann/json.hpp>

#include "hal/dio2/logger.h"
#include "rollingstock/rollingstock.h"
#include "stringutil/stringutil.h"
#include "util/format.h"

namespace quarion::dio2 {

namespace {

using nlohmann::json;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::null: return "null";
    default: return "number";
  }
}

util::Error TypeError(const json& v, std::string_view field, std::string_view want) {
  return util::Error::New("json: cannot unmarshal " + TypeName(v) + " into field \"" +
                          std::string(field) + "\" of type " + std::string(want));
}

// A JSON string into `out`; null leaves it unchanged.
util::Error ReadString(const json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, field, "string");
  out = v.get<std::string>();
  return {};
}

util::Error ReadTime(const json& v, std::string_view field, datetimeutil::RFC3339Time& out) {
  auto t = datetimeutil::RFC3339TimeFromJson(v);
  if (!t.ok()) return util::Wrap(t.error(), "json: field \"" + std::string(field) + "\"");
  out = *t;
  return {};
}

util::Error ReadInt(const json& v, std::string_view field, int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned()) {  // above the signed range
    return util::Error::New("json: cannot unmarshal number " + v.dump() + " into field \"" +
                            std::string(field) + "\" of type int64");
  }
  if (v.is_number()) {
    return util::Error::New("json: cannot unmarshal number " + v.dump() + " into field \"" +
                            std::string(field) + "\" of type int64");
  }
  return TypeError(v, field, "int64");
}

// Calls `read(key, value)` for every member of `obj` whose key matches one of `names` without
// regard to case; `read` gets the matching name. Members are visited in document order.
template <class F>
util::Error ForFields(const json& obj, std::initializer_list<std::string_view> names, F read) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    for (std::string_view name : names) {
      if (EqualFold(it.key(), name)) {
        if (util::Error err = read(name, it.value())) return err;
        break;
      }
    }
  }
  return {};
}

util::Error ReadHeader(const json& v, DIO2MessageHeader& h) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(v, "header", "object");
  return ForFields(v, {"messageCreation", "messageType", "rollingStockNumber", "sequenceNumber"},
                   [&](std::string_view name, const json& f) -> util::Error {
                     if (name == "messageCreation") return ReadTime(f, name, h.MessageCreation);
                     if (name == "messageType") return ReadString(f, name, h.MessageType);
                     if (name == "rollingStockNumber") return ReadString(f, name, h.RollingStockNumber);
                     return ReadInt(f, name, h.SequenceNumber);
                   });
}

util::Error ReadState(const json& v, State& s) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(v, "StateDeterminations", "object");
  return ForFields(v, {"name", "source", "stateTime", "validity", "value"},
                   [&](std::string_view name, const json& f) -> util::Error {
                     if (name == "name") return ReadString(f, name, s.Name);
                     if (name == "source") return ReadString(f, name, s.Source);
                     if (name == "stateTime") return ReadTime(f, name, s.StateTime);
                     if (name == "validity") return ReadString(f, name, s.Validity);
                     return ReadString(f, name, s.Value);
                   });
}

util::Error ReadBody(const json& v, std::vector<State>& body) {
  if (v.is_null()) {
    body.clear();
    return {};
  }
  if (!v.is_array()) return TypeError(v, "StateDeterminations", "array");
  body.assign(v.size(), State{});
  for (size_t i = 0; i < v.size(); ++i) {
    if (util::Error err = ReadState(v[i], body[i])) return err;
  }
  return {};
}

}  // namespace

StateType State::GetType() const {
  if (Name == "DIO0" || Name == "DIO1") return StateType::kDoorsLocked;
  if (Name == "DIO2") return StateType::kNearStop;
  return StateType::kUnknown;
}

doorslocked::DoorSide State::GetDoorSide() const {
  if (Name == "DIO0") return doorslocked::kLeft;
  if (Name == "DIO1") return doorslocked::kRight;
  return 0;
}

util::Result<State::Converted> State::Convert() const {
  util::Result<bool> value = stringutil::IntStringToBool(Value);
  util::Result<bool> validity = stringutil::IntStringToBool(Validity);
  const bool valid = validity.ok() && *validity;
  switch (GetType()) {
    case StateType::kDoorsLocked:
      return Converted(doorslocked::Measurement{
          .TimeOfMeasurement = StateTime.time,
          .DoorSide = GetDoorSide(),
          // The device reports "1" for doors that are not locked.
          .IsLocked = stringutil::BoolOption{value.ok(), value.ok() && !*value},
          .Validity = valid,
          .Source = Source,
      });
    case StateType::kNearStop:
      return Converted(nearstop::Measurement{
          .TimeOfMeasurement = StateTime.time,
          .Stopped = stringutil::BoolOption{value.ok(), value.ok() && *value},
          .Validity = valid,
          .Source = Source,
      });
    case StateType::kUnknown:
      break;
  }
  return util::Error::New(util::Sprintf("%s is not a valid state", Name.c_str()));
}

std::string State::String() const {
  return "{Name:" + Name + " Source:" + Source + " StateTime:" + StateTime.RFC3339String() +
         " Validity:" + Validity + " Value:" + Value + "}";
}

util::Error StateDeterminationsMessage::Validate() const {
  if (Header == DIO2MessageHeader{}) return util::Error::New("header cannot be empty");
  if (Header.MessageType != "StateDeterminations") {
    return util::Error::New(
        util::Sprintf("incorrect message type %s in header", Header.MessageType.c_str()));
  }
  const std::string expected = rollingstock::GetRollingStockNumber();
  if (Header.RollingStockNumber != expected) {
    return util::Error::New(util::Sprintf("message rolling stock number %s is not equal to expected %s",
                                          Header.RollingStockNumber.c_str(), expected.c_str()));
  }
  if (Body.empty()) return util::Error::New("body cannot contain zero elements");
  return {};
}

std::string StateDeterminationsMessage::String() const {
  std::string out = "{Header:{MessageCreation:" + Header.MessageCreation.RFC3339String() +
                    " MessageType:" + Header.MessageType +
                    " RollingStockNumber:" + Header.RollingStockNumber +
                    " SequenceNumber:" + std::to_string(Header.SequenceNumber) + "} Body:[";
  for (size_t i = 0; i < Body.size(); ++i) {
    if (i > 0) out += " ";
    out += Body[i].String();
  }
  return out + "]}";
}

util::Result<StateDeterminationsMessage> Unmarshal(std::string_view body) {
  json doc;
  {
    // Only the first JSON value of the body is read; what follows it is ignored.
    std::istringstream in{std::string(body)};
    try {
      in >> doc;
    } catch (const json::exception& e) {
      return util::Error::New(std::string("json: ") + e.what());
    }
  }
  StateDeterminationsMessage msg;
  if (doc.is_null()) return msg;
  if (!doc.is_object()) return TypeError(doc, "", "StateDeterminationsMessage");
  util::Error err = ForFields(doc, {"header", "StateDeterminations"},
                              [&](std::string_view name, const json& f) -> util::Error {
                                if (name == "header") return ReadHeader(f, msg.Header);
                                return ReadBody(f, msg.Body);
                              });
  if (err) return err;
  return msg;
}

Conversion ConvertMessage(const StateDeterminationsMessage& message) {
  Conversion out;
  std::vector<util::Error> errors;
  for (const State& s : message.Body) {
    auto converted = s.Convert();
    if (!converted.ok()) {
      PackageLogger().WithError(converted.error()).Tracef("Cannot convert state %s to measurement",
                                                          s.String().c_str());
      errors.push_back(converted.error());
      continue;
    }
    if (auto* d = std::get_if<doorslocked::Measurement>(&*converted)) {
      out.doors_locked.push_back(std::move(*d));
    } else {
      out.near_stop.push_back(std::get<nearstop::Measurement>(std::move(*converted)));
    }
  }
  out.error = util::Join(std::move(errors));
  return out;
}

}  // namespace quarion::dio2
