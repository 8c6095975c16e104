// The EMS adapter: the service's EMS client over libems. It knows one EMS server, connects lazily
// on the first request for a session (one attempt, 1000 ms delay and time-out), keeps one
// auto-acknowledge session per destination, and sends text and map messages with a fresh producer
// per message.
//
// A lost connection is noticed by the next GetSession, which closes what is left of the old
// connection (its sessions, the connection with its threads, the factory) and connects anew, so
// the sessions handed out afterwards belong to the new connection. A closed client stays closed:
// GetSession and Connect then fail with "EMS client is closed" and nothing connects again.
//
// ReceiveText creates a consumer on the session's destination for one timed receive of a text
// message; SendReceiveText sends a text request through a requestor (reply on a temporary
// destination) and waits for the reply without a time-out. The service calls neither.
//
// Ownership: the start-up owns the client (NewClient) and closes it at shutdown. A session belongs
// to its client's cache; a caller's shared pointer only keeps it alive during a call.
// Thread-safety: the client lock guards the connection, the factory and the session cache; each
// session's lock serialises its operations. Lock order: client lock before a session lock. EMS
// error texts are read on the thread that made the failing call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ems/ems.h"
#include "emsclient/client.h"

namespace quarion::emsclient {

struct ClientOptions {
  std::string serverURL;           // "tcp://host:port"
  std::string username = "admin";
  std::string password;            // never logged
};

class EMSSession : public Session {
 public:
  EMSSession(emsConnection connection, emsSession session, emsDestination destination)
      : connection_(connection), session_(session), destination_(destination) {}

  util::Error Close() override;
  ReceivedText ReceiveText(int32_t timeout_ms) override;
  util::Error SendMap(const std::vector<MapField>& fields, int32_t delivery_delay_ms, std::string_view delivery_mode,
                      int32_t expiration_ms) override;
  util::Result<std::string> SendReceiveText(const std::string& message, std::string_view delivery_mode,
                                            int32_t expiration_ms) override;
  util::Error SendText(const std::string& message, int32_t delivery_delay_ms, std::string_view delivery_mode,
                       int32_t expiration_ms) override;

 private:
  template <class Fill>
  util::Error Send(int32_t delivery_delay_ms, std::string_view delivery_mode, int32_t expiration_ms, bool map,
                   Fill fill);

  const emsConnection connection_;  // the connection the session belongs to (the client's)
  emsSession session_ = 0;
  emsDestination destination_ = 0;
  std::mutex mu_;
};

class EMSClient : public Client {
 public:
  explicit EMSClient(ClientOptions options) : options_(std::move(options)) {}
  ~EMSClient() override;

  util::Error Close() override;
  util::Error Connect() override;
  util::Result<std::shared_ptr<Session>> GetSession(const std::string& name, DestinationType type) override;
  bool IsConnected() override;

  const ClientOptions& options() const { return options_; }

 private:
  util::Error ConnectLocked();
  bool IsConnectedLocked();
  // Closes the sessions, the connection and the factory held so far.
  void DropConnectionLocked();

  emsConnection conn_ = 0;          // guarded by mu_
  emsConnectionFactory cf_ = 0;     // guarded by mu_
  const ClientOptions options_;
  std::map<Destination, std::shared_ptr<EMSSession>> sessions_;  // an entry may be empty; guarded by mu_
  bool closed_ = false;             // set by Close, for good; guarded by mu_
  std::mutex mu_;
};

// The adapter for the EMS server on `host` (server URL "tcp://%s:7222"). Connects nothing yet.
// A host that does not make a valid URL gives an error joining "invalid EMS url" and the reason;
// user information ("user:password@host") is refused and never shown in the error.
util::Result<std::shared_ptr<EMSClient>> NewClient(const std::string& host);
// The same with explicit options (tests give the server URL of their own server).
util::Result<std::shared_ptr<EMSClient>> NewClientWithOptions(ClientOptions options);

// The EMS delivery mode of a delivery-mode text (compared in lower case).
int32_t DeliveryModeOf(std::string_view text);

}  // namespace quarion::emsclient
