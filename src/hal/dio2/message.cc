#include "hal/dio2/message.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <span>

#include <nlohmann/json.hpp>

#include "hal/dio2/logger.h"
#include "rollingstock/rollingstock.h"
#include "stringutil/stringutil.h"
#include "util/format.h"

namespace quarion::dio2 {

namespace {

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

bool MatchesOne(std::string_view key, std::span<const std::string_view> names) {
  for (std::string_view n : names) {
    if (EqualFold(key, n)) return true;
  }
  return false;
}

// The keys of the message, its header and its states.
constexpr std::array<std::string_view, 2> kMessageKeys = {"header", "StateDeterminations"};
constexpr std::array<std::string_view, 4> kHeaderKeys = {"messageCreation", "messageType", "rollingStockNumber",
                                                         "sequenceNumber"};
constexpr std::array<std::string_view, 5> kStateKeys = {"name", "source", "stateTime", "validity", "value"};

// The parts of the body that the message is read from, members in document order and repeated
// keys kept: keys match without regard to case, so of "name" and "Name" the later one in the body
// must win, which a map-based document (sorted keys, one value per key) cannot tell.
struct Member;
struct Node {
  enum class Kind { kNull, kBool, kSigned, kUnsigned, kFloat, kString, kObject, kArray };
  Kind kind = Kind::kNull;
  int64_t signed_value = 0;
  uint64_t unsigned_value = 0;
  std::string text;  // a string's value, or a number's text
  std::vector<Member> members;  // an object's, in document order
  std::vector<Node> items;      // an array's
};
struct Member {
  std::string key;
  Node value;
};

// Builds the Node of a body from nlohmann's parse events. Only what the message is read from is
// kept: members of other names, and the insides of values that are no message, header, state
// list or state, are parsed (the body must be JSON) but not stored, so that neither a big nor a
// deeply nested body builds a big document.
class NodeBuilder {
 public:
  using json = nlohmann::json;
  explicit NodeBuilder(Node& root) : root_(root) {}

  bool null() { return Put(Node{}); }
  bool boolean(bool b) { return Put(Scalar(Node::Kind::kBool, b ? "true" : "false")); }
  bool number_integer(json::number_integer_t v) {
    Node n = Scalar(Node::Kind::kSigned, std::to_string(v));
    n.signed_value = v;
    return Put(std::move(n));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    Node n = Scalar(Node::Kind::kUnsigned, std::to_string(v));
    n.unsigned_value = v;
    return Put(std::move(n));
  }
  bool number_float(json::number_float_t, const json::string_t& text) {
    return Put(Scalar(Node::Kind::kFloat, text));
  }
  bool string(json::string_t& v) { return Put(Scalar(Node::Kind::kString, std::move(v))); }
  bool binary(json::binary_t&) { return false; }  // not produced by the JSON parser
  bool start_object(size_t) { return Open(Node::Kind::kObject); }
  bool key(json::string_t& k) {
    if (skip_depth_ > 0) return true;
    Frame& top = stack_.back();
    Role role = Role::kSkip;
    if (top.role == Role::kMessage && MatchesOne(k, kMessageKeys)) {
      role = EqualFold(k, "header") ? Role::kHeader : Role::kStates;
    } else if ((top.role == Role::kHeader && MatchesOne(k, kHeaderKeys)) ||
               (top.role == Role::kState && MatchesOne(k, kStateKeys))) {
      role = Role::kField;
    }
    next_role_ = role;
    if (role != Role::kSkip) top.node->members.push_back(Member{std::move(k), Node{}});
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(size_t) { return Open(Node::Kind::kArray); }
  bool end_array() { return Close(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = std::string("json: ") + e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // What a value is in the message; the role of an object or array decides its members' roles.
  enum class Role { kMessage, kHeader, kStates, kState, kField, kSkip };
  struct Frame {
    Node* node;
    Role role;
  };

  // The role of the next value: the root is the message, an item of the state list a state, a
  // member's as its key decided.
  Role NextRole() const {
    if (stack_.empty()) return Role::kMessage;
    const Frame& top = stack_.back();
    if (top.node->kind == Node::Kind::kArray) return top.role == Role::kStates ? Role::kState : Role::kSkip;
    return next_role_;
  }
  // Where the next value goes: the root, the last member of an object or a new array item.
  Node* Slot() {
    if (stack_.empty()) return &root_;
    Node* top = stack_.back().node;
    if (top->kind == Node::Kind::kObject) return &top->members.back().value;
    return &top->items.emplace_back();
  }
  // A string, number or boolean node (its number value, where it has one, is set by the caller).
  static Node Scalar(Node::Kind kind, std::string text) {
    Node n;
    n.kind = kind;
    n.text = std::move(text);
    return n;
  }
  bool Put(Node n) {
    if (skip_depth_ == 0 && NextRole() != Role::kSkip) *Slot() = std::move(n);
    return true;
  }
  bool Open(Node::Kind kind) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    const Role role = NextRole();
    if (role == Role::kSkip) {
      skip_depth_ = 1;
      return true;
    }
    Node* n = Slot();
    n->kind = kind;
    // A field's value is a text or a number: of an object or array only the kind counts.
    const bool readable = (kind == Node::Kind::kObject && role != Role::kStates && role != Role::kField) ||
                          (kind == Node::Kind::kArray && role == Role::kStates);
    if (!readable) {
      skip_depth_ = 1;
      return true;
    }
    stack_.push_back({n, role});
    return true;
  }
  bool Close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  Node& root_;
  std::vector<Frame> stack_;  // open objects and arrays that are kept; pointers stay valid as only
                              // the top one grows
  Role next_role_ = Role::kSkip;  // of the value after the last key
  size_t skip_depth_ = 0;  // > 0 inside a value that is parsed but not kept
  std::string error_;
};

std::string TypeName(const Node& v) {
  switch (v.kind) {
    case Node::Kind::kObject: return "object";
    case Node::Kind::kArray: return "array";
    case Node::Kind::kString: return "string";
    case Node::Kind::kBool: return "bool";
    case Node::Kind::kNull: return "null";
    default: return "number";
  }
}

util::Error TypeError(const Node& v, std::string_view field, std::string_view want) {
  std::string what = TypeName(v);
  if (what == "number") what += " " + v.text;
  return util::Error::New("json: cannot unmarshal " + what + " into field \"" + std::string(field) +
                          "\" of type " + std::string(want));
}

// A JSON string into `out`; null leaves it unchanged.
util::Error ReadString(const Node& v, std::string_view field, std::string& out) {
  if (v.kind == Node::Kind::kNull) return {};
  if (v.kind != Node::Kind::kString) return TypeError(v, field, "string");
  out = v.text;
  return {};
}

util::Error ReadTime(const Node& v, std::string_view field, datetimeutil::RFC3339Time& out) {
  if (v.kind != Node::Kind::kString) return TypeError(v, field, "time");
  auto t = datetimeutil::ParseRFC339Time(v.text);
  if (!t.ok()) return util::Wrap(t.error(), "json: field \"" + std::string(field) + "\"");
  out = *t;
  return {};
}

// A whole number that fits 64 signed bits; anything else is refused, never wrapped.
util::Error ReadInt(const Node& v, std::string_view field, int64_t& out) {
  if (v.kind == Node::Kind::kNull) return {};
  if (v.kind == Node::Kind::kSigned) {
    out = v.signed_value;
    return {};
  }
  if (v.kind == Node::Kind::kUnsigned && v.unsigned_value <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v.unsigned_value);
    return {};
  }
  return TypeError(v, field, "int64");
}

// Calls `read(name, value)` for every member of `obj` whose key matches one of `names` without
// regard to case, in document order, so that of two matching members the later one wins.
template <class F>
util::Error ForFields(const Node& obj, std::span<const std::string_view> names, F read) {
  for (const auto& [key, value] : obj.members) {
    for (std::string_view name : names) {
      if (EqualFold(key, name)) {
        if (util::Error err = read(name, value)) return err;
        break;
      }
    }
  }
  return {};
}

util::Error ReadHeader(const Node& v, DIO2MessageHeader& h) {
  if (v.kind == Node::Kind::kNull) return {};
  if (v.kind != Node::Kind::kObject) return TypeError(v, "header", "DIO2MessageHeader");
  return ForFields(v, kHeaderKeys,
                   [&](std::string_view name, const Node& f) -> util::Error {
                     if (name == "messageCreation") return ReadTime(f, name, h.MessageCreation);
                     if (name == "messageType") return ReadString(f, name, h.MessageType);
                     if (name == "rollingStockNumber") return ReadString(f, name, h.RollingStockNumber);
                     return ReadInt(f, name, h.SequenceNumber);
                   });
}

util::Error ReadState(const Node& v, State& s) {
  if (v.kind == Node::Kind::kNull) return {};
  if (v.kind != Node::Kind::kObject) return TypeError(v, "StateDeterminations", "State");
  return ForFields(v, kStateKeys,
                   [&](std::string_view name, const Node& f) -> util::Error {
                     if (name == "name") return ReadString(f, name, s.Name);
                     if (name == "source") return ReadString(f, name, s.Source);
                     if (name == "stateTime") return ReadTime(f, name, s.StateTime);
                     if (name == "validity") return ReadString(f, name, s.Validity);
                     return ReadString(f, name, s.Value);
                   });
}

util::Error ReadBody(const Node& v, std::vector<State>& body) {
  if (v.kind == Node::Kind::kNull) {
    body.clear();
    return {};
  }
  if (v.kind != Node::Kind::kArray) return TypeError(v, "StateDeterminations", "[]State");
  body.assign(v.items.size(), State{});
  for (size_t i = 0; i < v.items.size(); ++i) {
    if (util::Error err = ReadState(v.items[i], body[i])) return err;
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
  Node doc;
  NodeBuilder builder(doc);
  // Only the first JSON value of the body is read (not strict): what follows it is ignored.
  if (!nlohmann::json::sax_parse(body.begin(), body.end(), &builder, nlohmann::json::input_format_t::json,
                                 /*strict=*/false)) {
    return util::Error::New(builder.error().empty() ? "json: unexpected end of JSON input" : builder.error());
  }
  StateDeterminationsMessage msg;
  if (doc.kind == Node::Kind::kNull) return msg;
  if (doc.kind != Node::Kind::kObject) return TypeError(doc, "", "StateDeterminationsMessage");
  util::Error err = ForFields(doc, kMessageKeys,
                              [&](std::string_view name, const Node& f) -> util::Error {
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
