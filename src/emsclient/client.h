// The interfaces through which the senders and streams use the service's EMS adapter without
// depending on the EMS messaging client: a Client knows one EMS server and hands out one Session
// per destination; a Session sends text and map messages to its destination.
//
// Ownership: whoever creates the Client (the start-up) owns it, lends it to the senders and closes
// it at shutdown. A Session belongs to its Client's cache; the shared pointer only keeps it alive
// during a call that overlaps the client's Close.
//
// Thread-safety: every operation of a Client and of a Session may be called from several tasks;
// calls on one session are carried out one after the other.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "emsclient/destination.h"
#include "emsclient/map_field.h"
#include "util/error.h"
#include "util/result.h"

namespace quarion::emsclient {

// Delivery modes, compared in lower case; any other text means non-persistent.
inline constexpr std::string_view kPersistent = "persistent";
inline constexpr std::string_view kNonPersistent = "non_persistent";
inline constexpr std::string_view kReliable = "reliable";

// What ReceiveText gives: the text, or timed_out when nothing arrived in time, or an error.
struct ReceivedText {
  std::string text;
  bool timed_out = false;
  util::Error error;
};

// Times and delays are in milliseconds and stay within the 32-bit range the EMS client takes.
// A failed operation returns an error whose text carries the EMS messaging client's text.
class Session {
 public:
  virtual ~Session() = default;

  virtual util::Error Close() = 0;
  // Waits at most `timeout_ms` for one text message on the destination.
  virtual ReceivedText ReceiveText(int32_t timeout_ms) = 0;
  // Sends one map message of `fields` (text and boolean fields, in list order).
  virtual util::Error SendMap(const std::vector<MapField>& fields, int32_t delivery_delay_ms,
                              std::string_view delivery_mode, int32_t expiration_ms) = 0;
  // Sends a text message as a request and waits for the reply's text.
  virtual util::Result<std::string> SendReceiveText(const std::string& message,
                                                    std::string_view delivery_mode,
                                                    int32_t expiration_ms) = 0;
  // Sends one text message.
  virtual util::Error SendText(const std::string& message, int32_t delivery_delay_ms,
                               std::string_view delivery_mode, int32_t expiration_ms) = 0;
};

class Client {
 public:
  virtual ~Client() = default;

  // Closes every session and the connection.
  virtual util::Error Close() = 0;
  // Connects to the EMS server.
  virtual util::Error Connect() = 0;
  // The session of the destination (`name`, `type`), connecting first when the client has no
  // usable connection; the same destination gives the same session on later calls.
  virtual util::Result<std::shared_ptr<Session>> GetSession(const std::string& name,
                                                            DestinationType type) = 0;
  virtual bool IsConnected() = 0;
};

}  // namespace quarion::emsclient
