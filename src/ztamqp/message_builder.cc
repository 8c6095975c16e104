/*
 * Fills one proton message through chained setters and hands it out from Build. Each setter
 * records in a flag which part it filled: the properties section, the subject, the creation time
 * or the body. Build checks these flags in order, adds a creation time from the clock when none
 * was set, then moves the message out and resets the message and the flags.
 */
#include "ztamqp/message_builder.h"

#include <proton/codec/vector.hpp>
#include <proton/timestamp.hpp>

#include "proto/json.h"

namespace quarion::ztamqp {

MessageBuilder::MessageBuilder(const util::Clock& clock) : clock_(clock) {}

MessageBuilder& MessageBuilder::WithTo(const std::string& address) {
  has_properties_ = true;
  message_.to(address);
  return *this;
}

MessageBuilder& MessageBuilder::WithSubject(const std::string& subject) {
  has_properties_ = true;
  has_subject_ = true;
  message_.subject(subject);
  return *this;
}

MessageBuilder& MessageBuilder::WithCreationTimestamp(util::TimePoint time) {
  has_properties_ = true;
  has_creation_time_ = true;
  // Truncates to whole milliseconds since the time point's epoch, so 1.9996 s gives 1999 ms.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
  message_.creation_time(proton::timestamp(ms.count()));
  return *this;
}

// Only a header field, so has_properties_ stays as it was; the cast truncates, so 1500 µs becomes
// 1 ms.
MessageBuilder& MessageBuilder::WithTTL(util::Duration ttl) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ttl);
  message_.ttl(proton::duration(ms.count()));
  return *this;
}

MessageBuilder& MessageBuilder::WithPriority(uint8_t priority) {
  message_.priority(priority);
  return *this;
}

MessageBuilder& MessageBuilder::WithPayload(const google::protobuf::Message& payload) {
  auto json = proto::ToJson(payload);
  // An encoding failure is not reported: the subscriber gets an empty text under the same label.
  message_.body(proton::value(json.ok() ? *json : std::string()));
  has_properties_ = true;
  message_.content_type("application/json; proto=" + proto::FullName(payload));
  has_body_ = true;
  return *this;
}

MessageBuilder& MessageBuilder::WithPayload(const google::protobuf::Message* payload) {
  if (payload != nullptr) return WithPayload(*payload);
  // Clears any earlier body and its flag, so Build then fails with "missing payload" unless
  // another payload follows.
  message_.body(proton::value());
  has_body_ = false;
  return *this;
}

MessageBuilder& MessageBuilder::WithRecordPayload(const nlohmann::json& record) {
  std::string text;
  try {
    text = record.dump();
  } catch (const nlohmann::json::exception&) {
    text.clear();  // invalid UTF-8 in a text: not reported, empty body
  }
  message_.body(proton::value(text));
  has_properties_ = true;
  message_.content_type("application/json");
  has_body_ = true;
  return *this;
}

MessageBuilder& MessageBuilder::WithPayload(const std::vector<proton::value>& list) {
  message_.body(proton::value(list));
  has_body_ = true;
  return *this;
}

MessageBuilder& MessageBuilder::WithPayload(const proton::value& value) {
  // An empty value counts as no payload, not as a one-element list holding nothing.
  if (value.empty()) return WithPayload(nullptr);
  message_.body(proton::value(std::vector<proton::value>{value}));
  has_body_ = true;
  return *this;
}

util::Result<Message> MessageBuilder::Build() {
  if (!has_properties_) return util::Error::New("no message properties set");
  if (!has_subject_) return util::Error::New("missing required property Subject");
  // Set before the body check, so a Build that fails on the payload still leaves this clock time
  // in place for the next Build.
  if (!has_creation_time_) WithCreationTimestamp(clock_.Now());
  if (!has_body_) return util::Error::New("missing payload");
  Message out = std::move(message_);
  message_ = Message();
  has_properties_ = has_subject_ = has_creation_time_ = has_body_ = false;
  return out;
}

}  // namespace quarion::ztamqp
