// MessageBuilder assembles one AMQP message from what a sender handler supplies: address, subject,
// creation time, priority, time to live and a payload. A Protocol Buffers payload becomes a text
// body in the proto3 JSON mapping, labelled "application/json; proto=<full name>".
//
// A builder serves exactly one message and belongs to the one task that uses it (not
// thread-safe). Every setter returns the builder so that calls chain; only Build can fail.
#pragma once

#include <google/protobuf/message.h>
#include <proton/value.hpp>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.h"
#include "util/duration.h"
#include "util/result.h"
#include "ztamqp/message.h"

namespace quarion::ztamqp {

class MessageBuilder {
 public:
  // A builder around a new, empty message. `clock` gives the creation time when none is set.
  explicit MessageBuilder(const util::Clock& clock = util::SystemClock());

  MessageBuilder& WithTo(const std::string& address);
  MessageBuilder& WithSubject(const std::string& subject);
  MessageBuilder& WithCreationTimestamp(util::TimePoint time);
  MessageBuilder& WithTTL(util::Duration ttl);
  MessageBuilder& WithPriority(uint8_t priority);

  // The body, by kind; a later call replaces the body. A Protocol Buffers message: its proto3
  // JSON text, content type "application/json; proto=<full name>" (an encoding failure gives an
  // empty text). A null message pointer: no payload.
  MessageBuilder& WithPayload(const google::protobuf::Message& payload);
  MessageBuilder& WithPayload(const google::protobuf::Message* payload);
  // A plain record, already in its JSON form: its text, content type "application/json". (A
  // name of its own: a JSON value would also convert to the proton::value overload.)
  MessageBuilder& WithRecordPayload(const nlohmann::json& record);
  // A list: the list itself, content type unchanged.
  MessageBuilder& WithPayload(const std::vector<proton::value>& list);
  // Anything else (a text, a number): a list of that one element, content type unchanged.
  MessageBuilder& WithPayload(const proton::value& value);
  MessageBuilder& WithPayload(const char* text) { return WithPayload(proton::value(std::string(text))); }
  MessageBuilder& WithPayload(std::nullptr_t) { return WithPayload(static_cast<const google::protobuf::Message*>(nullptr)); }

  // The message, or "no message properties set", "missing required property Subject",
  // "missing payload". Without a creation time it is set to the clock's now. The builder holds
  // no message afterwards.
  util::Result<Message> Build();

 private:
  const util::Clock& clock_;
  Message message_;
  // Proton writes the header section only when a header field differs from its default, so an
  // unset ttl and priority leave the message without one. The properties section is tracked here
  // because Build needs to know whether any property was set.
  bool has_properties_ = false;
  bool has_subject_ = false;
  bool has_creation_time_ = false;
  bool has_body_ = false;
};

// A builder around a new, empty message, using the system clock.
inline MessageBuilder NewMessageBuilder() { return MessageBuilder(); }

}  // namespace quarion::ztamqp
