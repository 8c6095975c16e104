// The frame with which a test peer hands a message to a client's consumer: the message (written by
// libems's own frame writer, under the consumer's session id), then its sequence id and the list of
// consumer ids it is for. Shared by the test EMS server and the stand-in multicast daemon.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarion::testpeers {

// The delivery of a received message frame (`published`, as a producer sent it) to consumer
// `consid` of session `sessid`. `response_id` above 0 asks the client for a flow reply. Empty when
// `published` cannot be read.
std::vector<uint8_t> BuildDeliveryFrame(const std::vector<uint8_t>& published, int64_t sessid, int64_t consid,
                                        int64_t sequence_id, int32_t response_id = 0);

// A text message to `topic` with `text`, as a producer would have published it.
std::vector<uint8_t> BuildTextMessageFrame(const std::string& topic, const std::string& text);

}  // namespace quarion::testpeers
