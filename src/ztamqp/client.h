// The AMQP 1.0 client under the connection: a Proton container on a thread of its own, and thin
// handles for one connection, its session and its links. Every Proton object is touched only on
// the container's thread; other threads hand work to a connection through its work queue and wait
// on a Completion with their time-out and stop token.
//
// Ownership: Client owns the container and its thread; every ClientConnection (and the session
// and links made from it) must be released or at least no longer used before the Client is
// destroyed. The handles are thread-safe: each call posts its work and waits for the outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "util/duration.h"
#include "util/result.h"
#include "ztamqp/message.h"

namespace proton {
class container;
}

namespace quarion::ztamqp {

class ConnectionHandler;  // client.cc

enum class SaslMechanism { kNone, kAnonymous, kPlain };

struct DialOptions {
  std::string url;           // "amqp://host:port" or "amqps://host:port", nothing else
  std::string container_id;  // never empty
  SaslMechanism sasl = SaslMechanism::kNone;
  std::string user;      // SASL PLAIN only
  std::string password;  // SASL PLAIN only; never logged
};

class ClientSender;
class ClientReceiver;
class ClientSession;

// One AMQP connection. `on_failure` runs on the container thread when the transport or the
// connection fails after the dial (never after Close); it must be quick and thread-safe.
class ClientConnection {
 public:
  ~ClientConnection();

  // A session on this connection, or an error when the broker refuses it, the connection fails
  // or `timeout` passes.
  util::Result<std::shared_ptr<ClientSession>> NewSession(util::Duration timeout);

  // Closes the connection and waits at most `timeout` for the broker's answer. Error when the
  // connection had already failed or the answer does not come.
  util::Error Close(util::Duration timeout);

 private:
  friend class Client;
  explicit ClientConnection(std::shared_ptr<ConnectionHandler> h) : handler_(std::move(h)) {}
  std::shared_ptr<ConnectionHandler> handler_;
};

class ClientSession {
 public:
  // A sending link to `target`; `capabilities` go into the link's source terminus. Error when the
  // broker refuses the attach, the connection fails, `timeout` passes or `stop` is requested.
  util::Result<std::shared_ptr<ClientSender>> NewSender(const std::string& target,
                                                         const std::vector<std::string>& capabilities,
                                                         util::Duration timeout, std::stop_token stop = {});
  // A receiving link from `source` with `credit` (kept topped up) and source capabilities.
  util::Result<std::shared_ptr<ClientReceiver>> NewReceiver(
      const std::string& source, int credit, const std::vector<std::string>& capabilities,
      util::Duration timeout, std::stop_token stop = {});
  util::Error Close(util::Duration timeout);

 private:
  friend class ClientConnection;
  explicit ClientSession(std::shared_ptr<ConnectionHandler> h) : handler_(std::move(h)) {}
  std::shared_ptr<ConnectionHandler> handler_;
};

class ClientSender {
 public:
  // Sends unsettled and waits for the broker's outcome. Accepted, released and modified count as
  // sent: the broker has taken the delivery off our hands (a topic without subscribers releases
  // it). A rejected delivery, a link or connection failure, the time-out or a stop request is an
  // error. A message still waiting for link credit when the wait ends is not sent.
  util::Error Send(const Message& message, util::Duration timeout, std::stop_token stop);
  // Detaches the link and waits at most `timeout` for the broker's answer: no error when the
  // broker answered without an error condition; the broker's condition, the connection's failure
  // or the time-out otherwise.
  util::Error Close(util::Duration timeout);

 private:
  friend class ClientSession;
  ClientSender(std::shared_ptr<ConnectionHandler> h, std::string name)
      : handler_(std::move(h)), name_(std::move(name)) {}
  std::shared_ptr<ConnectionHandler> handler_;
  std::string name_;
};

class ClientReceiver {
 public:
  util::Result<ReceivedMessage> Receive(util::Duration timeout, std::stop_token stop);
  util::Error Accept(const ReceivedMessage& message, util::Duration timeout);
  util::Error Close(util::Duration timeout);

 private:
  friend class ClientSession;
  ClientReceiver(std::shared_ptr<ConnectionHandler> h, std::string name)
      : handler_(std::move(h)), name_(std::move(name)) {}
  std::shared_ptr<ConnectionHandler> handler_;
  std::string name_;
};

class Client {
 public:
  Client();
  ~Client();  // stops the container and joins its thread
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Opens a connection: error when the broker cannot be reached, SASL fails, `timeout` passes or
  // `stop` is requested first.
  util::Result<std::shared_ptr<ClientConnection>> Dial(const DialOptions& options,
                                                        util::Duration timeout,
                                                        std::stop_token stop,
                                                        std::function<void(util::Error)> on_failure);

 private:
  std::unique_ptr<proton::container> container_;
  std::mutex mu_;  // guards handlers_
  std::vector<std::shared_ptr<ConnectionHandler>> handlers_;  // live until their transport closed
  std::thread thread_;
};

}  // namespace quarion::ztamqp
