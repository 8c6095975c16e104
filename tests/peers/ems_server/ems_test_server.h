// A small EMS message server for tests, speaking the real wire format through libems's own codec.
//
// It listens on 127.0.0.1 on a free port, answers the handshake, checks the login's user name and
// password, answers the connection, session, producer and consumer requests, acknowledges a message
// when the client waits for it, delivers every published message to the consumers of its
// destination (temporary destinations included: a topic message to every consumer, a queue message
// to one of them in turn; a queue message that finds no consumer is kept until one is created), and
// logs one line per received message:
//   MSG dest=<queue|topic>:<name> type=<text|map|...> mode=<delivery mode> ttl=<ms> body=<body>
// A text body is the text; a map body is "{name=value,...}" in field order (booleans as true/false).
// Tests can make it refuse logins, stall (never answer the handshake, or stop answering requests
// after the login), hold its replies and send them late, drop every connection, or send garbage (a
// bad magic or a lying length); they choose the non-persistent send mode and "secure" flag of its
// login replies, make it send flow requests and asynchronous client commands, and give deliveries
// a response id that asks consumers for their consumed count.
//
// Ownership: the test owns the server; Stop (or the destructor) closes the listening socket, shuts
// every connection down and joins all of the server's threads. Thread-safety: every method may be
// called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control_frame.h"

namespace quarion::testpeers {

class EmsTestServer {
 public:
  enum class Mode {
    kNormal,
    kRefuseLogin,       // every login is answered with "not permitted"
    kStallHandshake,    // accepts the socket and never answers
    kStallRequests,     // answers the handshake and the login, then nothing
    kHoldRequests,      // after the login keeps every frame unanswered until ReleaseHeldRequests
    kGarbageAfterLogin, // the first request after the login is answered with a bad magic
    kHugeLengthAfterLogin,  // ... with a header announcing an enormous frame
    kCloseAtOnce,       // shuts every new connection down before the handshake
  };

  EmsTestServer(std::string user, std::string password);
  ~EmsTestServer();
  EmsTestServer(const EmsTestServer&) = delete;
  EmsTestServer& operator=(const EmsTestServer&) = delete;

  // Listens on `host` (an IPv4 address, 127.0.0.1 unless told) with a free port (or `port` when
  // not 0). False when that fails. Every address of 127.0.0.0/8 is loopback: tests that need the
  // fixed port of the EMS adapter (7222) each take an address of their own.
  bool Start(uint16_t port = 0, const std::string& host = "127.0.0.1");
  void Stop();
  uint16_t port() const { return port_; }
  std::string url() const;

  void SetMode(Mode mode);
  // Back to kNormal, then handles the frames that kHoldRequests kept, in order: their replies
  // arrive late.
  void ReleaseHeldRequests();
  // Login replies announce server heartbeats every `server_heartbeat_s` seconds and ask the client
  // to drop a server that stayed silent for `client_timeout_s` seconds (0, 0: not announced).
  void SetHeartbeat(int server_heartbeat_s, int client_timeout_s);
  // While on, the server writes a ping to every logged-in client four times a second, so that a
  // client time-out never finds it silent.
  void SetSendHeartbeats(bool on);
  // Login replies ask the client to ping every `seconds` (0: not asked).
  void SetPingInterval(int seconds);
  // Ping frames received so far.
  int pings() const;
  // Shuts every open client connection down now.
  void DropConnections();

  // The message lines logged so far, and a wait for at least `count` of them (false on time-out).
  std::vector<std::string> Lines() const;
  // The lines from the `first`-th on (counted from 0): a reader that follows the log copies each
  // line once.
  std::vector<std::string> LinesSince(size_t first) const;
  bool WaitForLines(size_t count, int timeout_ms) const;
  // Logins accepted / refused, connections accepted, and requests seen by frame type.
  int logins() const;
  int refused_logins() const;
  int connections() const;
  int requests_of_type(int type) const;
  // Whether the last accepted login carried a password field, and the bytes of that field.
  std::string last_password_field() const;
  // Consumers open now, and message frames delivered to consumers so far.
  int consumers() const;
  int deliveries() const;

  // The protocol version the handshake announces (default 2). From 3 on, the client asks for
  // delayed consumers and starts each with request 27; such a consumer gets messages only after it.
  void SetProtocolVersion(int version);
  // Login replies ask the client to write its trace lines to `target` (1 standard output, 2
  // standard error; 0: not asked).
  void SetClientTrace(int target);
  // Create-consumer replies carry "mc", the multicast configuration: a map message whose "mdurl"
  // field names the daemon (no field when `mdurl` is empty), as a server with multicast does.
  void SetConsumerMulticast(bool on, const std::string& mdurl = "");
  // The reply to a consumer's multicast status (124) carries "action" (`action` 0: none).
  void SetMulticastAction(int action);
  // How a multicast consumer's request for its configuration after a switch (122) is answered.
  enum class ConfigReply {
    kConfig,         // type 10 with "mc" as for a created consumer
    kInvalidTopic,   // type 11 with "err" 3
    kError,          // type 11 with "err" 5
  };
  void SetMulticastConfigReply(ConfigReply reply);
  // The control frames of one type received so far, as read by the server's own codec.
  std::vector<ControlFrame> ControlFrames(int type) const;

  // Refused logins carry `cause` (a server that must not be switched to; empty: no "cause").
  void SetRefusalCause(const std::string& cause);
  // Login replies announce multicast ("mc_enabled"), temporary destinations that a switch
  // restores ("newtmp", on by default) and compliant consumer closes ("compc").
  void SetLoginFlags(bool multicast, bool new_temp_dests, bool compliant_consumers);
  // The last login request and every consumer-close request, as read by the server's own codec
  // (not the client's).
  ControlFrame last_login() const;
  std::vector<ControlFrame> consumer_closes() const;
  // Consumer-close requests are answered (default), or left unanswered; `refuse` of them are
  // answered with an error reply first.
  void SetConsumerCloseReplies(bool answer, int refuse = 0);
  // Logins of a client that switches from another server (the login carries the connection id
  // "conid"); they are answered with that same id. Counted in logins() / refused_logins() too.
  int switch_logins() const;
  // Of the last switch login: "cstarted", and the "qcstate" bytes ("<none>" when absent).
  bool last_switch_started() const;
  std::string last_switch_qcstate() const;

  // Login replies carry "npsmd" `mode` (the client's non-persistent send mode; default 2, "never
  // wait"), or none when `mode` is negative; and "secure" true when `secure`.
  void SetNonPersistentSendMode(int mode);
  void SetSecure(bool secure);
  // Message frames received with a response id above 0: sends that wait for the server's reply.
  int waiting_messages() const;
  // The "JMSTimestamp" of the last message frame received (ms).
  int64_t last_message_timestamp() const;
  // Sends a flow request (frame 30) to every logged-in client now; flow_responses() counts the
  // exact 9-byte flow responses received back.
  void SendFlowRequest();
  int flow_responses() const;
  // Sends an asynchronous client command (frame 88) to every logged-in client now, carrying
  // "ctrc" `trace_target` and "svrutc" `server_time_ms`, each only when not 0.
  void SendAsyncCommand(int trace_target, int64_t server_time_ms);
  // Deliveries carry `response_id` (default 0): above 0 the server asks the consumer to report, as
  // "fcc", how many messages it has consumed.
  void SetDeliveryResponseId(int32_t response_id);
  // Each "fcc" the clients reported, with the frame type that carried it (9 an acknowledgement, 10
  // a flow reply), in order.
  std::vector<std::pair<int, int>> flow_counts() const;

 private:
  struct Conn;
  void AcceptLoop();
  void HeartbeatLoop();
  void Serve(Conn* conn);
  // `late`: a held frame handled now (it was counted when it arrived).
  bool HandleFrame(Conn* conn, const std::vector<uint8_t>& frame, bool* logged_in, bool late = false);
  void Log(const std::string& line);

  struct Subscription {
    Conn* conn = nullptr;
    int64_t sessid = 0;
    int64_t consid = 0;
    int dtype = 1;  // 1 queue, 2 topic
    std::string dest;
    bool active = true;  // false until request 27 for a delayed consumer
  };
  struct Delivery {
    Conn* conn;
    std::vector<uint8_t> frame;
  };
  using Held = Delivery;  // a frame received and not yet handled, with its connection
  // Collects the deliveries of one published frame (`frame`) under mu_: a queue message without an
  // active consumer is stored.
  void RouteLocked(const std::vector<uint8_t>& frame, int dtype, const std::string& dest,
                   std::vector<Delivery>* out);
  // Stored queue messages for a newly active consumer, under mu_.
  void FlushStoredLocked(const Subscription& sub, std::vector<Delivery>* out);
  std::vector<uint8_t> DeliveryFrameLocked(const std::vector<uint8_t>& published, const Subscription& sub);
  void Deliver(std::vector<Delivery>& deliveries);
  // Writes one control frame of `type` (response id 0) to every logged-in connection.
  template <class Fill>
  void SendToClients(int32_t type, Fill fill);

  const std::string user_;
  const std::string password_;
  int listen_fd_ = -1;
  std::string host_ = "127.0.0.1";
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::thread heartbeater_;
  std::condition_variable stop_cv_;  // wakes the heartbeat thread when the server stops
  bool send_heartbeats_ = false;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Mode mode_ = Mode::kNormal;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<std::string> lines_;
  int logins_ = 0;
  int refused_ = 0;
  int accepted_ = 0;
  std::vector<int> request_counts_ = std::vector<int>(256, 0);
  std::string last_password_field_;
  int64_t next_id_ = 1;
  int heartbeat_s_ = 0;
  int client_timeout_s_ = 0;
  int ping_interval_s_ = 0;
  int pings_ = 0;
  int protocol_version_ = 2;
  int client_trace_ = 0;
  bool consumer_multicast_ = false;
  std::string consumer_mdurl_;
  int multicast_action_ = 0;
  ConfigReply config_reply_ = ConfigReply::kConfig;
  std::vector<ControlFrame> control_frames_;
  std::string refusal_cause_;
  bool login_multicast_ = false;
  bool login_new_temp_dests_ = true;
  bool login_compliant_consumers_ = false;
  ControlFrame last_login_;
  std::vector<ControlFrame> consumer_closes_;
  bool answer_consumer_closes_ = true;
  int refuse_consumer_closes_ = 0;
  int switch_logins_ = 0;
  bool last_switch_started_ = false;
  std::string last_switch_qcstate_;
  std::vector<Subscription> subs_;  // in creation order
  std::vector<Held> held_;          // kept by kHoldRequests
  int npsmd_ = 2;
  bool secure_ = false;
  int waiting_messages_ = 0;
  int64_t last_message_timestamp_ = 0;
  int flow_responses_ = 0;
  int32_t delivery_response_id_ = 0;
  std::vector<std::pair<int, int>> flow_counts_;
  std::map<std::pair<int, std::string>, std::deque<std::vector<uint8_t>>> stored_;  // queue frames
  std::map<std::string, size_t> next_receiver_;  // round robin per queue
  int64_t next_seq_ = 1;
  int deliveries_ = 0;
};

}  // namespace quarion::testpeers
