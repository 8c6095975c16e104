#include "ztamqp/amqp_connection.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>

#include "logging/logging.h"
#include "util/cancel.h"
#include "util/format.h"
#include "ztamqp/client.h"
#include "ztamqp/errors.h"
#include "ztamqp/in_flight.h"
#include "ztamqp/url.h"

namespace quarion::ztamqp {
namespace {

using namespace std::chrono_literals;

// The module's logger: a bare entry with the field package, made at program start, before the
// logging set-up (so its records carry no service and team fields).
const logging::Entry kLog = logging::Entry().WithField("package", "ztamqp");

constexpr std::array<util::Duration, 4> kRetryTimeouts = {500ms, 1000ms, 2000ms, 5000ms};
constexpr util::Duration kDefaultTimeout = 5s;
constexpr int64_t kDefaultMaxFailures = 10;
constexpr util::Duration kDialTimeout = 5s;
constexpr util::Duration kSessionTimeout = 1s;
constexpr util::Duration kLinkTimeout = 5s;
constexpr util::Duration kCloseTimeout = 5s;  // for all closes of one reconnection or Close
constexpr util::Duration kReconnectTimeout = 5s;

std::string RandomContainerID() {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  std::mt19937_64 gen(rd());
  std::uniform_int_distribution<size_t> pick(0, sizeof(kChars) - 2);
  std::string id(40, ' ');
  for (char& c : id) c = kChars[pick(gen)];
  return id;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// For a URL that does not parse: drop whatever could be user information before logging it.
std::string WithoutUserinfo(const std::string& text) {
  size_t start = text.find("//");
  size_t at = text.rfind('@');
  if (start == std::string::npos || at == std::string::npos || at < start) return text;
  return text.substr(0, start + 2) + text.substr(at + 1);
}

bool IsPubsub(const std::string& address) {
  return address.size() >= 6 && address.compare(0, 6, "pubsub") == 0;
}

class AMQPConnection : public Connection {
 public:
  AMQPConnection(DialOptions dial, std::string endpoint, const Config& config)
      : dial_(std::move(dial)),
        endpoint_(std::move(endpoint)),
        log_(kLog.WithField("endpoint", endpoint_)) {
    if (config.send_timeout > util::Duration::zero()) send_timeout_ = config.send_timeout;
    if (config.receive_timeout > util::Duration::zero()) receive_timeout_ = config.receive_timeout;
    if (config.accept_message_timeout > util::Duration::zero()) {
      accept_timeout_ = config.accept_message_timeout;
    }
    if (config.max_failures_until_reconnect > 0)
      max_failures_ = config.max_failures_until_reconnect;
  }

  ~AMQPConnection() override {
    Close();
    loop_stop_.request_stop();
    if (loop_.joinable()) loop_.join();
  }

  // The first connect, with the caller's cancellation.
  util::Error FirstConnect(std::stop_token cancel) {
    std::lock_guard lock(lifecycle_mu_);
    return Connect(cancel, std::chrono::steady_clock::time_point::max());
  }

  void StartReconnectionLoop(std::stop_token cancel, util::WaitGroup& tasks) {
    tasks.Add();
    loop_ = std::thread([this, cancel, &tasks] {
      ReconnectionLoop(cancel);
      tasks.Done();
    });
  }

  util::Error Send(std::stop_token cancel, const std::string& address,
                   const Message& message) override {
    logging::Entry log = log_.WithField("address", address);
    InFlight::Scope in_flight(in_flight_, cancel);
    if (util::Error err = OperationalCheck()) {
      log.WithError(err).Debug("exiting send amqp call early");
      return err;
    }
    auto sender = GetOrCreateSender(address, in_flight.token());
    if (!sender.ok()) return WrapBoth(kErrSend, sender.error());
    if (util::Error err = (*sender)->Send(message, send_timeout_, in_flight.token())) {
      IncrementErrorCount();
      log.WithError(err).Debug("error sending message");
      return WrapBoth(kErrSend, err);
    }
    log.Debug("successfully sent message on queue");
    return util::Error();
  }

  util::Result<ReceivedMessage> Receive(std::stop_token cancel, const std::string& name,
                                        const std::string& address) override {
    logging::Entry log = log_.WithField("address", address).WithField("receiver", name);
    InFlight::Scope in_flight(in_flight_, cancel);
    if (util::Error err = OperationalCheck()) {
      log.WithError(err).Debug("exiting receive amqp call early");
      return err;
    }
    auto receiver = GetOrCreateReceiver(name, address, in_flight.token());
    if (!receiver.ok()) return WrapBoth(kErrReceive, receiver.error());
    auto message = (*receiver)->Receive(receive_timeout_, in_flight.token());
    if (!message.ok()) {
      IncrementErrorCount();
      log.WithError(message.error()).Debug("error receiving message");
      return WrapBoth(kErrReceive, message.error());
    }
    log.Debug("successfully received message from queue");
    return message;
  }

  util::Error AcceptMessage(std::stop_token, const std::string& name,
                            const ReceivedMessage& message) override {
    logging::Entry log = log_.WithField("receiver", name);
    if (util::Error err = OperationalCheck()) {
      log.WithError(err).Debug("exiting accept message amqp call early");
      return err;
    }
    std::shared_ptr<ClientReceiver> receiver;
    {
      std::shared_lock lock(receivers_mu_);
      auto it = receivers_.find(name);
      if (it == receivers_.end()) return kErrReceiverNotFound;
      receiver = it->second;
    }
    if (util::Error err = receiver->Accept(message, accept_timeout_)) {
      kLog.WithError(err).Error("failed to mark message as accepted");
      return WrapBoth(kErrNotAccepted, err);
    }
    return util::Error();
  }

  void Close() override {
    if (destroyed_.exchange(true)) return;
    {
      std::lock_guard lock(lifecycle_mu_);
      CloseCurrentConnections();
    }
    loop_stop_.request_stop();  // the reconnection task ends now instead of at its next wake-up
  }

 private:
  util::Error OperationalCheck() const {
    if (destroyed_) return kErrDestroyed;
    if (!connected_) return kErrNoConnection;
    return util::Error();
  }

  util::Result<std::shared_ptr<ClientSender>> GetOrCreateSender(const std::string& address,
                                                                std::stop_token stop) {
    return GetOrCreateLink(
        senders_, senders_mu_, address,
        [&](ClientSession& session, std::vector<std::string> caps) {
          return session.NewSender(address, caps, kLinkTimeout, stop);
        },
        address);
  }

  util::Result<std::shared_ptr<ClientReceiver>> GetOrCreateReceiver(const std::string& name,
                                                                    const std::string& address,
                                                                    std::stop_token stop) {
    return GetOrCreateLink(
        receivers_, receivers_mu_, name,
        [&](ClientSession& session, std::vector<std::string> caps) {
          return session.NewReceiver(address, 10, caps, kLinkTimeout, stop);
        },
        address);
  }

  // The cached link under `key`, or a new one made by `open` on the current session (with the
  // "topic" capability for a publish-subscribe `address`) and cached. Without a session, or when
  // the link cannot be opened, the connection counts as lost: the reconnection task rebuilds it.
  template <class Link, class Open>
  util::Result<std::shared_ptr<Link>> GetOrCreateLink(
      std::map<std::string, std::shared_ptr<Link>>& cache, std::shared_mutex& mu,
      const std::string& key, Open&& open, const std::string& address) {
    {
      std::shared_lock lock(mu);
      auto it = cache.find(key);
      if (it != cache.end()) return it->second;
    }
    std::shared_ptr<ClientSession> session = CurrentSession();
    if (!session) {
      connected_ = false;
      return kErrNoConnection;
    }
    std::vector<std::string> caps;
    if (IsPubsub(address)) caps.push_back("topic");
    util::Result<std::shared_ptr<Link>> link = open(*session, std::move(caps));
    if (!link.ok()) {
      connected_ = false;
      return link.error();
    }
    std::unique_lock lock(mu);
    cache.insert_or_assign(key, *link);
    return *link;
  }

  void IncrementErrorCount() {
    int64_t current = failures_.load();
    while (current < max_failures_) {
      if (failures_.compare_exchange_weak(current, current + 1)) {
        if (current + 1 == max_failures_) {
          log_.Errorf("failed to send amqp message %lld times: session and client closed",
                      static_cast<long long>(current + 1));
          connected_ = false;
        }
        return;
      }
    }
  }

  std::shared_ptr<ClientSession> CurrentSession() {
    std::lock_guard lock(state_mu_);
    return session_;
  }

  // Caller holds lifecycle_mu_.
  util::Error Connect(std::stop_token cancel, std::chrono::steady_clock::time_point deadline) {
    auto within = [&](util::Duration d) {
      auto now = std::chrono::steady_clock::now();
      if (deadline == std::chrono::steady_clock::time_point::max()) return d;
      return std::max(util::Duration::zero(), std::min<util::Duration>(d, deadline - now));
    };
    if (util::Error err = EstablishConnection(cancel, within(kDialTimeout))) return err;
    if (util::Error err = EstablishSession(within(kSessionTimeout))) return err;
    connected_ = true;
    return util::Error();
  }

  util::Error EstablishConnection(std::stop_token cancel, util::Duration timeout) {
    {
      std::lock_guard lock(state_mu_);
      if (conn_) return util::Error();
    }
    log_.Debug("dialing AMQP endpoint");
    uint64_t generation = ++generation_;
    auto conn = client_.Dial(dial_, timeout, cancel, [this, generation](util::Error err) {
      // A transport or connection failure of the current connection: the reconnection task
      // rebuilds it at its next look instead of after more failed sends.
      if (generation_ == generation && connected_.exchange(false)) {
        log_.WithError(err).Error("amqp connection lost");
      }
    });
    if (!conn.ok()) {
      log_.WithError(conn.error()).Error("failed dialing AMQP server");
      return util::Error::New("connection failed to " + endpoint_);
    }
    std::lock_guard lock(state_mu_);
    conn_ = *conn;
    return util::Error();
  }

  util::Error EstablishSession(util::Duration timeout) {
    std::shared_ptr<ClientConnection> conn;
    {
      std::lock_guard lock(state_mu_);
      if (session_) return util::Error();
      conn = conn_;
    }
    log_.Debug("trying to establish a session");
    if (!conn) {
      log_.Error(kErrNoConnection.Text());
      return util::WrapText(kErrNoConnection, "session connection failed to " + endpoint_ + ": " +
                                                  kErrNoConnection.Text());
    }
    auto session = conn->NewSession(timeout);
    if (!session.ok()) {
      log_.WithError(session.error()).Error("failed establishing a session with AMQP server");
      return util::WrapText(session.error(), "session connection failed to " + endpoint_ + ": " +
                                                 session.error().Text());
    }
    std::lock_guard lock(state_mu_);
    session_ = *session;
    return util::Error();
  }

  // Caller holds lifecycle_mu_. The broker gets one budget of kCloseTimeout for the whole close:
  // the sends and receives in flight may finish within it (those still waiting at its end are
  // cancelled), and each close waits for the broker's answer only for what is left of it. A
  // broker that answers needs milliseconds; one that stopped answering holds the close up for the
  // budget once, not for a time-out per link, so that a shutdown stays short.
  void CloseCurrentConnections() {
    connected_ = false;
    const auto deadline = std::chrono::steady_clock::now() + kCloseTimeout;
    if (!in_flight_.WaitZeroUntil(deadline)) {
      in_flight_.CancelAll();
      in_flight_.WaitZero();  // cancelled operations leave at once
    }
    auto left = [deadline] {
      return std::max(util::Duration::zero(),
                      std::chrono::duration_cast<util::Duration>(deadline - std::chrono::steady_clock::now()));
    };
    std::unique_lock senders_lock(senders_mu_);
    std::unique_lock receivers_lock(receivers_mu_);
    for (auto& [address, sender] : senders_) {
      if (util::Error err = sender->Close(left())) {
        log_.WithField("address", address).WithError(err).Error("failed to close sender");
      }
    }
    for (auto& [name, receiver] : receivers_) {
      if (util::Error err = receiver->Close(left())) {
        log_.WithField("address", name).WithError(err).Error("failed to close receiver");
      }
    }
    std::shared_ptr<ClientConnection> conn;
    std::shared_ptr<ClientSession> session;
    {
      std::lock_guard lock(state_mu_);
      conn = std::move(conn_);
      session = std::move(session_);
      conn_.reset();
      session_.reset();
    }
    if (session) {
      if (util::Error err = session->Close(left())) {
        log_.WithError(err).Error("failed to close session");
      }
    }
    if (conn) {
      if (util::Error err = conn->Close(left())) {
        log_.WithError(err).Error("failed to close session");
      }
    }
    senders_.clear();
    receivers_.clear();
  }

  util::Error Reconnect() {
    std::lock_guard lock(lifecycle_mu_);
    if (destroyed_) return kErrDestroyed;
    CloseCurrentConnections();
    return Connect(std::stop_token(), std::chrono::steady_clock::now() + kReconnectTimeout);
  }

  void ReconnectionLoop(std::stop_token cancel) {
    std::stop_callback forward(cancel, [this] { loop_stop_.request_stop(); });
    size_t wait_index = 0;
    for (;;) {
      bool slept = util::SleepFor(loop_stop_.get_token(), kRetryTimeouts[wait_index]);
      if (!slept && !destroyed_) {
        log_.Debug("closing amqp reconnection loop");
        return;
      }
      if (destroyed_) {
        log_.Debug("closing amqp reconnection loop - instance destroyed");
        return;
      }
      if (connected_) continue;
      log_.Debug("reconnecting to amqp server");
      if (util::Error err = Reconnect()) {
        wait_index = std::min<size_t>(wait_index + 1, kRetryTimeouts.size() - 1);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(kRetryTimeouts[wait_index]);
        log_.WithError(err).Errorf("failed to connect to AMQP endpoint retrying in %lldms",
                                   static_cast<long long>(ms.count()));
        continue;
      }
      log_.Info("session re-established");
      failures_ = 0;
      wait_index = 0;
    }
  }

  const DialOptions dial_;
  const std::string endpoint_;  // without user information: safe to log
  const logging::Entry log_;
  util::Duration send_timeout_ = kDefaultTimeout;
  util::Duration receive_timeout_ = kDefaultTimeout;
  util::Duration accept_timeout_ = kDefaultTimeout;
  int64_t max_failures_ = kDefaultMaxFailures;

  std::atomic<int64_t> failures_{0};
  std::atomic<bool> connected_{false};
  std::atomic<bool> destroyed_{false};
  std::atomic<uint64_t> generation_{0};  // of the current connection, for its failure report
  InFlight in_flight_;

  // Serialises connect, reconnect and Close, which replace connection and session.
  std::mutex lifecycle_mu_;
  std::mutex state_mu_;  // guards conn_, session_
  std::shared_ptr<ClientConnection> conn_;
  std::shared_ptr<ClientSession> session_;
  // Lock order: senders_mu_ before receivers_mu_ (only CloseCurrentConnections holds both).
  std::shared_mutex senders_mu_;  // guards senders_
  std::map<std::string, std::shared_ptr<ClientSender>> senders_;
  std::shared_mutex receivers_mu_;  // guards receivers_
  std::map<std::string, std::shared_ptr<ClientReceiver>> receivers_;

  // Declared last: destroyed first. The container thread (client_) reports failures into the
  // fields above; the reconnection task uses client_.
  Client client_;
  std::stop_source loop_stop_;
  std::thread loop_;
};

}  // namespace

util::Result<std::shared_ptr<Connection>> NewAMQPConnection(std::stop_token cancel,
                                                            util::WaitGroup& tasks,
                                                            const Config& config) {
  DialOptions dial;
  auto url = ParseBrokerURL(config.url);
  if (config.authentication == kAuthSASL) {
    if (config.credential.empty() || config.credential == "anonymous") {
      dial.sasl = SaslMechanism::kAnonymous;
    } else {
      dial.sasl = SaslMechanism::kPlain;
      dial.user = config.credential;
      dial.password = config.secret;
    }
  }
  if (config.authentication == kAuthAzureSB) {
    if (!url.ok()) {
      kLog.WithError(url.error())
          .Errorf("failed to parse AMQP url %s", WithoutUserinfo(config.url).c_str());
      return util::Error::New("azuresb configuration failed");
    }
    // The credential and secret are the endpoint's user information; the client logs in with
    // them as SASL PLAIN. They are handed to the client directly and never written into a URL
    // that could be logged.
    dial.sasl = SaslMechanism::kPlain;
    dial.user = config.credential;
    dial.password = config.secret;
  }
  if (!url.ok()) return util::Error::New("invalid url");

  std::string endpoint = RedactedURL(*url);
  if (config.debug_tls && config.url.rfind("amqps", 0) == 0) {
    // Proton offers no hook for TLS key logging: say so instead of pretending.
    kLog.WithField("endpoint", endpoint)
        .Warn("tls key logging is not available with this amqp client, debug_tls ignored");
  }
  dial.container_id = config.identifier.empty() ? RandomContainerID() : config.identifier;

  std::string scheme = Lower(url->scheme);
  std::string port = url->port.empty() ? (scheme == "amqps" ? "5671" : "5672") : url->port;
  std::string host = url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
  dial.url = scheme + "://" + host + ":" + port;

  auto conn = std::make_shared<AMQPConnection>(dial, endpoint, config);
  logging::Entry log = kLog.WithField("endpoint", endpoint);
  if (util::Error err = conn->FirstConnect(cancel)) {
    log.WithError(err).Error("failed to connect to AMQP endpoint");
  } else {
    log.Info("session established");
  }
  conn->StartReconnectionLoop(cancel, tasks);
  return std::shared_ptr<Connection>(conn);
}

}  // namespace quarion::ztamqp
