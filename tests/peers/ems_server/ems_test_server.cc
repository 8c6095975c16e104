/*
 * Runs an in-process EMS server for tests. Start binds a listening socket and starts two threads:
 * an accept thread, which serves each connection on its own thread, and a heartbeat thread. A
 * served connection does the handshake, then passes each frame to HandleFrame. HandleFrame decodes
 * the frame with libems and with the control-frame codec, records what tests query, answers logins
 * and requests, and routes published messages to subscriptions as delivery frames. Settings,
 * counters, log lines, subscriptions and stored messages sit under mu_, and each connection's
 * writes go through its own write_mu. Deliveries and broadcasts are collected under mu_ but
 * written only after it is released.
 */
#include "ems_test_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>

#include "conn/props.h"
#include "conn/scramble.h"
#include "delivery_frame.h"
#include "ems/message.h"
#include "msg/msg.h"
#include "peer_socket.h"
#include "testing/listen_on.h"
#include "wire/byte_order.h"
#include "wire/limits.h"

namespace quarion::testpeers {

struct EmsTestServer::Conn {
  int fd = -1;
  std::thread thread;
  std::mutex write_mu;  // frames from this connection's thread and deliveries from others
  // Set by the connection's own thread at login, and read under mu_ by the heartbeat loop and
  // SendToClients on other threads, hence atomic.
  std::atomic<bool> logged_in{false};
};

namespace {

// Creates a reply record of the given type and response id with priority 4, lets fill add its
// properties, then serializes it and writes it under the connection's write lock. Returns false if
// creating, serializing or writing fails. The buffer and the record are freed on every path.
template <class Fill>
bool SendReply(int fd, std::mutex& mu, int32_t type, int32_t rid, Fill fill) {
  emsMsgRecord* reply = nullptr;
  if (ems::_emsMsg_createWithTypeRidPriority(&reply, type, rid, 4) != EMS_OK) return false;
  fill(reply);
  uint8_t* bytes = nullptr;
  int32_t size = 0;
  bool ok = ems::_emsMsg_getAsBytes(reply, &bytes, &size) == EMS_OK &&
            WriteLocked(fd, mu, bytes, static_cast<size_t>(size));
  std::free(bytes);
  ems::_emsMsg_release(reply);
  return ok;
}

// An OK reply with no properties.
bool SendOk(int fd, std::mutex& mu, int32_t rid) {
  return SendReply(fd, mu, ems::kFrameResponseOk, rid, [](emsMsgRecord*) {});
}

// "mc": the multicast configuration, a map message (field type 11) with the daemon's URL.
void PutMulticastConfig(emsMsgRecord* reply, const std::string& mdurl) {
  emsMapMsg config = nullptr;
  if (emsMapMsg_Create(&config) != EMS_OK) return;
  if (!mdurl.empty()) emsMapMsg_SetString(config, "mdurl", mdurl.c_str());
  ems::_emsMsgPOF* pof = ems::_emsMsgPOF_create();
  if (pof == nullptr || ems::_emsMsgPOF_setName(pof, "mc") != EMS_OK ||
      ems::_emsMsgPOF_setMessage(pof, ems::kTagMapMsg, config) != EMS_OK) {
    // On any failure both the map and the pof are destroyed here and the reply goes out without
    // "mc". Past this point neither is freed in this function.
    emsMsg_Destroy(config);
    if (pof != nullptr) ems::_emsMsgPOF_destroy(pof);
    return;
  }
  if (ems::_emsMsg_setProperty(reply, pof) != EMS_OK) ems::_emsMsgPOF_destroy(pof);
}

// Renders one map field for the log line. For example, an EMS_INT 7 gives "7", and a kind not
// listed gives "<type N>" with its numeric type.
std::string FieldText(const emsMsgField& f) {
  switch (f.type) {
    case EMS_BOOL: return f.data.boolValue ? "true" : "false";
    case EMS_UTF8: return f.data.utf8Value != nullptr ? f.data.utf8Value : "";
    case EMS_INT: return std::to_string(f.data.intValue);
    case EMS_LONG: return std::to_string(f.data.longValue);
    default: return "<type " + std::to_string(f.type) + ">";
  }
}

// Builds the log line for a published message, such as "MSG dest=topic:t type=map mode=2 ttl=5000
// body={a=1,b=x}". Any destination kind other than EMS_TOPIC is labelled queue. ttl is expiration
// minus timestamp, so a timestamp of 1000 and an expiration of 6000 give 5000, and a zero
// expiration gives 0. Getter failures are ignored, so their defaults stay in the line.
std::string DescribeMessage(emsMsg m) {
  emsDestinationType dtype = EMS_UNKNOWN;
  const char* dname = "";
  emsMsg_GetDestinationName(m, &dtype, &dname);
  emsMsgType btype = EMS_MESSAGE;
  emsMsg_GetBodyType(m, &btype);
  ems_int mode = 0;
  emsMsg_GetDeliveryMode(m, &mode);
  ems_long expiration = 0, timestamp = 0;
  emsMsg_GetExpiration(m, &expiration);
  emsMsg_GetTimestamp(m, &timestamp);
  std::string type_name = "message";
  std::string body;
  if (btype == EMS_TEXT_MESSAGE) {
    type_name = "text";
    const char* text = nullptr;
    emsTextMsg_GetText(m, &text);
    body = text != nullptr ? text : "";
  } else if (btype == EMS_MAP_MESSAGE) {
    type_name = "map";
    body = "{";
    emsMsgEnum names = nullptr;
    if (emsMapMsg_GetMapNames(m, &names) == EMS_OK) {
      const char* name = nullptr;
      bool first = true;
      while (emsMsgEnum_GetNextName(names, &name) == EMS_OK) {
        emsMsgField field{};
        emsMapMsg_GetField(m, name, &field);
        body += (first ? "" : ",") + std::string(name) + "=" + FieldText(field);
        first = false;
      }
      emsMsgEnum_Destroy(names);
    }
    body += "}";
  }
  return "MSG dest=" + std::string(dtype == EMS_TOPIC ? "topic" : "queue") + ":" + dname + " type=" + type_name +
         " mode=" + std::to_string(mode) + " ttl=" + std::to_string(expiration == 0 ? 0 : expiration - timestamp) +
         " body=" + body;
}

}  // namespace

// The login frame must carry exactly these credentials, after unscrambling, for the login to be
// accepted.
EmsTestServer::EmsTestServer(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {}

EmsTestServer::~EmsTestServer() { Stop(); }

// port_ records the port the socket actually got, which url() reports. If listening fails, no
// thread is started and Stop returns at once.
bool EmsTestServer::Start(uint16_t port, const std::string& host) {
  host_ = host;
  int bound = 0;
  listen_fd_ = testing::ListenOn(host, port, &bound);
  port_ = static_cast<uint16_t>(bound);
  if (listen_fd_ < 0) return false;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  heartbeater_ = std::thread([this] { HeartbeatLoop(); });
  return true;
}

void EmsTestServer::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_ || listen_fd_ < 0) return;
    stopping_ = true;
    // Shutting down rather than closing ends the serving threads' reads while their descriptors
    // stay valid.
    for (auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
  }
  stop_cv_.notify_all();
  if (heartbeater_.joinable()) heartbeater_.join();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The listening socket is shut down first so the accept loop returns; joining it means no
  // connection is added to conns_ after the swap below.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::unique_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> g(mu_);
    conns.swap(conns_);
  }
  JoinThenClose(conns);  // every thread may write deliveries to any connection
}

std::string EmsTestServer::url() const { return "tcp://" + host_ + ":" + std::to_string(port_); }

// Serve reads the mode once per connection, for the close and handshake modes, while HandleFrame
// reads it again for every frame.
void EmsTestServer::SetMode(Mode mode) {
  std::lock_guard<std::mutex> g(mu_);
  mode_ = mode;
}

void EmsTestServer::ReleaseHeldRequests() {
  std::vector<Held> held;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The mode goes back to normal before the replay, so the replayed frames are not held again.
    mode_ = Mode::kNormal;
    held.swap(held_);
  }
  for (Held& h : held) {
    bool logged_in = true;  // frames are held only after the login
    // The replay runs on the caller's thread. late keeps the frames out of request_counts_ and
    // control_frames_, where they were recorded when first received.
    HandleFrame(h.conn, h.frame, &logged_in, /*late=*/true);
  }
}

void EmsTestServer::SetSendHeartbeats(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  send_heartbeats_ = on;
}

void EmsTestServer::HeartbeatLoop() {
  // An 8-byte frame whose first word is its own length, 8.
  static const uint8_t kPing[8] = {0x00, 0x00, 0x00, 0x08, 0x99, 0x55, 0xEE, 0xAA};
  std::unique_lock<std::mutex> g(mu_);
  while (!stopping_) {
    // The loop wakes every 250 ms, or at once when Stop sets stopping_ and notifies.
    stop_cv_.wait_for(g, std::chrono::milliseconds(250), [&] { return stopping_; });
    if (stopping_ || !send_heartbeats_) continue;
    // The connections stay until Stop, which joins this thread before it lets them go.
    std::vector<Conn*> targets;
    for (auto& c : conns_) {
      if (c->logged_in) targets.push_back(c.get());
    }
    // mu_ is released while writing, so a slow socket does not block the server's other threads.
    g.unlock();
    for (Conn* c : targets) WriteLocked(c->fd, c->write_mu, kPing, sizeof kPing);
    g.lock();
  }
}

// The login reply carries shbc and ctms together, and only when either value is above 0.
void EmsTestServer::SetHeartbeat(int server_heartbeat_s, int client_timeout_s) {
  std::lock_guard<std::mutex> g(mu_);
  heartbeat_s_ = server_heartbeat_s;
  client_timeout_s_ = client_timeout_s;
}

void EmsTestServer::SetPingInterval(int seconds) {
  std::lock_guard<std::mutex> g(mu_);
  ping_interval_s_ = seconds;
}

int EmsTestServer::pings() const {
  std::lock_guard<std::mutex> g(mu_);
  return pings_;
}

void EmsTestServer::DropConnections() {
  std::lock_guard<std::mutex> g(mu_);
  for (auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
}

std::vector<std::string> EmsTestServer::Lines() const {
  std::lock_guard<std::mutex> g(mu_);
  return lines_;
}

// Returns an empty list when first is at or past the end; with 5 lines and first 3, returns the
// last two.
std::vector<std::string> EmsTestServer::LinesSince(size_t first) const {
  std::lock_guard<std::mutex> g(mu_);
  if (first >= lines_.size()) return {};
  return std::vector<std::string>(lines_.begin() + static_cast<std::ptrdiff_t>(first), lines_.end());
}

// Log notifies cv_ after each line. Returns false if fewer than count lines exist when the timeout
// passes.
bool EmsTestServer::WaitForLines(size_t count, int timeout_ms) const {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return lines_.size() >= count; });
}

int EmsTestServer::logins() const {
  std::lock_guard<std::mutex> g(mu_);
  return logins_;
}
int EmsTestServer::refused_logins() const {
  std::lock_guard<std::mutex> g(mu_);
  return refused_;
}
int EmsTestServer::connections() const {
  std::lock_guard<std::mutex> g(mu_);
  return accepted_;
}
// Frames replayed by ReleaseHeldRequests are not counted again; types outside 0 to 255 report 0.
int EmsTestServer::requests_of_type(int type) const {
  std::lock_guard<std::mutex> g(mu_);
  return type >= 0 && type < 256 ? request_counts_[type] : 0;
}
// Counts subscriptions on all connections, delayed ones included; a connection's subscriptions are
// removed when its Serve loop ends.
int EmsTestServer::consumers() const {
  std::lock_guard<std::mutex> g(mu_);
  return static_cast<int>(subs_.size());
}
int EmsTestServer::deliveries() const {
  std::lock_guard<std::mutex> g(mu_);
  return deliveries_;
}
void EmsTestServer::SetConsumerMulticast(bool on, const std::string& mdurl) {
  std::lock_guard<std::mutex> g(mu_);
  consumer_multicast_ = on;
  consumer_mdurl_ = mdurl;
}
void EmsTestServer::SetMulticastAction(int action) {
  std::lock_guard<std::mutex> g(mu_);
  multicast_action_ = action;
}
void EmsTestServer::SetMulticastConfigReply(ConfigReply reply) {
  std::lock_guard<std::mutex> g(mu_);
  config_reply_ = reply;
}
std::vector<ControlFrame> EmsTestServer::ControlFrames(int type) const {
  std::lock_guard<std::mutex> g(mu_);
  return FramesOfType(control_frames_, type);
}
void EmsTestServer::SetRefusalCause(const std::string& cause) {
  std::lock_guard<std::mutex> g(mu_);
  refusal_cause_ = cause;
}
int EmsTestServer::switch_logins() const {
  std::lock_guard<std::mutex> g(mu_);
  return switch_logins_;
}
bool EmsTestServer::last_switch_started() const {
  std::lock_guard<std::mutex> g(mu_);
  return last_switch_started_;
}
std::string EmsTestServer::last_switch_qcstate() const {
  std::lock_guard<std::mutex> g(mu_);
  return last_switch_qcstate_;
}
void EmsTestServer::SetLoginFlags(bool multicast, bool new_temp_dests, bool compliant_consumers) {
  std::lock_guard<std::mutex> g(mu_);
  login_multicast_ = multicast;
  login_new_temp_dests_ = new_temp_dests;
  login_compliant_consumers_ = compliant_consumers;
}
ControlFrame EmsTestServer::last_login() const {
  std::lock_guard<std::mutex> g(mu_);
  return last_login_;
}
std::vector<ControlFrame> EmsTestServer::consumer_closes() const {
  std::lock_guard<std::mutex> g(mu_);
  return consumer_closes_;
}
void EmsTestServer::SetConsumerCloseReplies(bool answer, int refuse) {
  std::lock_guard<std::mutex> g(mu_);
  answer_consumer_closes_ = answer;
  refuse_consumer_closes_ = refuse;
}
void EmsTestServer::SetNonPersistentSendMode(int mode) {
  std::lock_guard<std::mutex> g(mu_);
  npsmd_ = mode;
}
void EmsTestServer::SetSecure(bool secure) {
  std::lock_guard<std::mutex> g(mu_);
  secure_ = secure;
}
int EmsTestServer::waiting_messages() const {
  std::lock_guard<std::mutex> g(mu_);
  return waiting_messages_;
}
int64_t EmsTestServer::last_message_timestamp() const {
  std::lock_guard<std::mutex> g(mu_);
  return last_message_timestamp_;
}
int EmsTestServer::flow_responses() const {
  std::lock_guard<std::mutex> g(mu_);
  return flow_responses_;
}
void EmsTestServer::SetDeliveryResponseId(int32_t response_id) {
  std::lock_guard<std::mutex> g(mu_);
  delivery_response_id_ = response_id;
}
std::vector<std::pair<int, int>> EmsTestServer::flow_counts() const {
  std::lock_guard<std::mutex> g(mu_);
  return flow_counts_;
}

// Takes a snapshot of the logged-in connections under mu_, then sends each one a reply with
// response id 0, with mu_ released.
template <class Fill>
void EmsTestServer::SendToClients(int32_t type, Fill fill) {
  std::vector<Conn*> targets;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& c : conns_) {
      if (c->logged_in) targets.push_back(c.get());
    }
  }
  for (Conn* c : targets) SendReply(c->fd, c->write_mu, type, 0, fill);
}

void EmsTestServer::SendFlowRequest() {
  SendToClients(30, [](emsMsgRecord*) {});
}

// ctrc and svrutc are set only when their values are non-zero. fill captures by reference and runs
// once per connection.
void EmsTestServer::SendAsyncCommand(int trace_target, int64_t server_time_ms) {
  SendToClients(88, [&](emsMsgRecord* r) {
    if (trace_target != 0) ems::ReqSetShort(r, "ctrc", static_cast<int16_t>(trace_target));
    if (server_time_ms != 0) ems::ReqSetLong(r, "svrutc", server_time_ms);
  });
}

void EmsTestServer::SetClientTrace(int target) {
  std::lock_guard<std::mutex> g(mu_);
  client_trace_ = target;
}
void EmsTestServer::SetProtocolVersion(int version) {
  std::lock_guard<std::mutex> g(mu_);
  protocol_version_ = version;
}
std::string EmsTestServer::last_password_field() const {
  std::lock_guard<std::mutex> g(mu_);
  return last_password_field_;
}

void EmsTestServer::Log(const std::string& line) {
  {
    std::lock_guard<std::mutex> g(mu_);
    lines_.push_back(line);
  }
  cv_.notify_all();
}

void EmsTestServer::AcceptLoop() {
  AcceptLinks(listen_fd_, mu_, stopping_, accepted_, conns_, [this](Conn* conn) { Serve(conn); });
}

void EmsTestServer::Serve(Conn* conn) {
  Mode mode;
  {
    std::lock_guard<std::mutex> g(mu_);
    mode = mode_;
  }
  // The close and stall modes act before any handshake bytes are answered.
  if (mode == Mode::kCloseAtOnce) {
    ::shutdown(conn->fd, SHUT_RDWR);
    return;
  }
  if (!ReadHandshakeStart(conn->fd)) return;
  if (mode == Mode::kStallHandshake) {
    // Never answers: waits until the client or the test gives up on the socket.
    uint8_t words[12];
    // The loop ends only when recv reports end of stream or an error.
    while (::recv(conn->fd, words, sizeof words, 0) > 0) {
    }
    return;
  }
  uint32_t version = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    version = static_cast<uint32_t>(protocol_version_);
  }
  if (!FinishHandshake(conn->fd, conn->write_mu, version)) return;
  bool logged_in = false;
  std::vector<uint8_t> frame;
  for (;;) {
    const FrameRead read = ReadFrame(conn->fd, frame, ems::kEmsMaxFrameLength);
    if (read == FrameRead::kEnd) break;
    if (read == FrameRead::kPing) {
      std::lock_guard<std::mutex> g(mu_);
      ++pings_;
      continue;
    }
    // The 9-byte flow response is counted here and still goes to HandleFrame, which skips the
    // control codec for it because it is shorter than 13 bytes.
    if (IsFlowResponse(frame)) {
      std::lock_guard<std::mutex> g(mu_);
      ++flow_responses_;
    }
    // The connection ends on a false result: an unreadable or malformed frame, a frame before
    // login, a close request, or a failed write.
    if (!HandleFrame(conn, frame, &logged_in)) break;
  }
  std::lock_guard<std::mutex> g(mu_);
  // Dropping the connection's subscriptions keeps routing from building deliveries for a
  // connection whose thread has ended.
  std::erase_if(subs_, [&](const Subscription& sub) { return sub.conn == conn; });
}

bool EmsTestServer::HandleFrame(Conn* conn, const std::vector<uint8_t>& frame, bool* logged_in, bool late) {
  using namespace ems;
  emsMsgRecord* m = nullptr;
  // An unreadable frame ends the connection.
  if (_emsMsg_CreateFromBytes(&m, frame.data(), static_cast<uint32_t>(frame.size())) != EMS_OK) return false;
  // Releases the record on every return path below.
  struct Release {
    emsMsgRecord* m;
    ~Release() { _emsMsg_release(m); }
  } release{m};
  const int32_t type = m->type;
  const int32_t rid = m->responseID;
  // All settings are read in one locked step. id comes from a counter that advances once per frame
  // and serves as conid, consid, sessid or prodid; for example, id 5 at login gives conid 1005.
  Mode mode;
  int64_t id;
  int shbc, ctms, pit, trace, npsmd;
  bool secure;
  {
    std::lock_guard<std::mutex> g(mu_);
    mode = mode_;
    shbc = heartbeat_s_;
    ctms = client_timeout_s_;
    pit = ping_interval_s_;
    trace = client_trace_;
    npsmd = npsmd_;
    secure = secure_;
    id = next_id_++;
    if (!late && type >= 0 && type < 256) ++request_counts_[type];
  }
  const int fd = conn->fd;
  // Control frames are also read by the server's own codec: what the tests check about them does
  // not depend on the client's decoder.
  // (The 9-byte flow response has no response id: it is counted by the reader alone.)
  ControlFrame control;
  std::string control_error;
  // Message frames (types 1 to 6) and frames under 13 bytes bypass the control codec, so control
  // stays empty for them.
  const bool with_fields = type >= 7 && frame.size() >= 13;
  if (with_fields && !ParseControlFrame(frame.data(), frame.size(), &control, &control_error)) {
    Log("BAD FRAME type=" + std::to_string(type) + ": " + control_error);
    return false;
  }
  // Replayed frames were already recorded when they first arrived.
  if (with_fields && !late) {
    std::lock_guard<std::mutex> g(mu_);
    control_frames_.push_back(control);
  }
  if (type == 12) {  // login
    const std::string user = control.Text("user").value_or("");
    // A missing "pass" leaves the password empty, which only matches an empty password_.
    const std::optional<std::string> pass = control.Text("pass");
    const std::string scrambled = pass.value_or("");
    std::string password;
    if (pass) {
      _ems_UnmanglePassword(reinterpret_cast<const uint8_t*>(scrambled.data()), scrambled.size(), &password);
    }
    // kRefuseLogin refuses even correct credentials.
    bool ok = mode != Mode::kRefuseLogin && user == user_ && password == password_;
    // A "conid" property marks a connection switch: the reply reuses that conid instead of 1000 +
    // id, and the switch fields are recorded.
    const std::optional<int64_t> switch_conid = control.Number("conid");
    const bool switching = switch_conid.has_value();
    std::string cause;
    bool multicast = false, new_temp_dests = false, compliant = false;
    {
      std::lock_guard<std::mutex> g(mu_);
      last_login_ = control;
      multicast = login_multicast_;
      new_temp_dests = login_new_temp_dests_;
      compliant = login_compliant_consumers_;
      (ok ? logins_ : refused_) += 1;
      last_password_field_ = scrambled;
      cause = refusal_cause_;
      if (switching) {
        ++switch_logins_;
        last_switch_started_ = control.Number("cstarted").value_or(0) != 0;
        last_switch_qcstate_ = control.Text("qcstate").value_or("<none>");
      }
    }
    // Returns the write's result, so the connection stays open after a refusal. Any later frame
    // other than a login then ends it at the logged-in check.
    if (!ok) {
      return SendReply(fd, conn->write_mu, kFrameResponseErr, rid, [&](emsMsgRecord* r) {
        ReqSetInt(r, "err", EMS_NOT_PERMITTED);
        ReqSetString(r, "desc", "not allowed to connect");
        if (!cause.empty()) ReqSetString(r, "cause", cause.c_str());
      });
    }
    *logged_in = true;
    // The local flag gates this thread's dispatching; the connection flag lets the heartbeat loop
    // and SendToClients target it.
    conn->logged_in = true;
    return SendReply(fd, conn->write_mu, kFrameResponseOk, rid, [&](emsMsgRecord* r) {
      ReqSetString(r, "version", "8.6.0");
      ReqSetShort(r, "major", 8);
      ReqSetShort(r, "minor", 6);
      ReqSetShort(r, "update", 0);
      // "npsmd" is sent when the value is 0 or more; "pit" and "ctrc" only when above 0.
      ReqSetLong(r, "conid", switching ? *switch_conid : 1000 + id);
      if (npsmd >= 0) ReqSetInt(r, "npsmd", npsmd);
      if (secure) ReqSetBool(r, "secure", true);
      if (pit > 0) ReqSetInt(r, "pit", pit);
      if (trace > 0) ReqSetShort(r, "ctrc", static_cast<int16_t>(trace));
      if (shbc > 0 || ctms > 0) {
        ReqSetInt(r, "shbc", shbc);
        ReqSetInt(r, "ctms", ctms);
      }
      if (multicast) ReqSetBool(r, "mc_enabled", true);
      if (new_temp_dests) ReqSetBool(r, "newtmp", true);
      if (compliant) ReqSetBool(r, "compc", true);
    });
  }
  // Any frame before a successful login ends the connection.
  if (!*logged_in) return false;
  // Frames are swallowed with no reply.
  if (mode == Mode::kStallRequests) return true;
  // Frames are kept, with their connection, until ReleaseHeldRequests replays them.
  if (mode == Mode::kHoldRequests) {
    std::lock_guard<std::mutex> g(mu_);
    held_.push_back({conn, frame});
    return true;
  }
  // A 16-byte frame whose length word is 16, followed by the bytes 1 to 12; it is sent once for
  // each frame received.
  if (mode == Mode::kGarbageAfterLogin) {
    static const uint8_t kGarbage[16] = {0, 0, 0, 16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    WriteLocked(fd, conn->write_mu, kGarbage, sizeof kGarbage);
    return true;
  }
  // Only a length word of 0x7FFFFFF0 and four more bytes are sent.
  if (mode == Mode::kHugeLengthAfterLogin) {
    static const uint8_t kHuge[8] = {0x7F, 0xFF, 0xFF, 0xF0, 0x99, 0x55, 0xEE, 0xAA};
    WriteLocked(fd, conn->write_mu, kHuge, sizeof kHuge);
    return true;
  }
  switch (type) {
    // Published messages. A response id above 0 counts as a message waiting for the server's
    // reply.
    case 1: case 2: case 3: case 4: case 5: case 6: {
      {
        std::lock_guard<std::mutex> g(mu_);
        if (rid > 0) ++waiting_messages_;
        last_message_timestamp_ = m->JMSTimestamp;
      }
      Log(DescribeMessage(m));
      std::vector<Delivery> deliveries;
      // Messages without a destination address are logged and answered but not routed.
      if (m->JMSDestination != nullptr && m->JMSDestination->address != nullptr) {
        std::lock_guard<std::mutex> g(mu_);
        RouteLocked(frame, m->JMSDestination->destType, m->JMSDestination->address, &deliveries);
      }
      Deliver(deliveries);
      return rid == 0 || SendOk(fd, conn->write_mu, rid);
    }
    case 21: {  // create consumer
      std::string dest;
      int64_t dtype = 1, sessid = 0;
      bool delay = false;
      ReplyGetString(m, "dest", &dest);
      ReplyGetLong(m, "dtype", &dtype);
      ReplyGetLong(m, "sessid", &sessid);
      ReplyGetBool(m, "delay", &delay);
      // A delayed consumer starts inactive: it receives nothing until a start request (type 27).
      Subscription sub{conn, sessid, id, static_cast<int>(dtype), dest, !delay};
      bool multicast = false;
      std::string mdurl;
      {
        std::lock_guard<std::mutex> g(mu_);
        multicast = consumer_multicast_;
        mdurl = consumer_mdurl_;
      }
      // The reply goes out before the subscription is added and stored messages are flushed, so
      // the client learns consid before any delivery for it arrives. If the reply fails, no
      // subscription is added.
      if (!SendReply(fd, conn->write_mu, kFrameResponseOk, rid, [&](emsMsgRecord* r) {
            ReqSetLong(r, "consid", id);
            if (multicast) PutMulticastConfig(r, mdurl);
          })) {
        return false;
      }
      std::vector<Delivery> deliveries;
      {
        std::lock_guard<std::mutex> g(mu_);
        subs_.push_back(sub);
        if (sub.active) FlushStoredLocked(sub, &deliveries);
      }
      Deliver(deliveries);
      return true;
    }
    // With answering on and refuse_consumer_closes_ at 2, the first two closes get "consumer busy"
    // and keep the subscription; the third removes it. When answering is off, the subscription is
    // removed and no reply is sent.
    case 22: {  // close consumer
      const int64_t consid = control.Number("consid").value_or(0);
      bool answer = true, refuse = false;
      {
        std::lock_guard<std::mutex> g(mu_);
        consumer_closes_.push_back(control);
        answer = answer_consumer_closes_;
        if (answer && refuse_consumer_closes_ > 0) {
          --refuse_consumer_closes_;
          refuse = true;
        } else {
          std::erase_if(subs_, [&](const Subscription& sub) { return sub.conn == conn && sub.consid == consid; });
        }
      }
      if (rid == 0 || !answer) return true;
      if (refuse) {
        return SendReply(fd, conn->write_mu, kFrameResponseErr, rid, [&](emsMsgRecord* r) {
          ReqSetInt(r, "err", EMS_EXCEPTION);
          ReqSetString(r, "desc", "consumer busy");
        });
      }
      return SendOk(fd, conn->write_mu, rid);
    }
    case 124: {  // a multicast consumer's daemon status: the server says how to go on
      int action = 0;
      {
        std::lock_guard<std::mutex> g(mu_);
        action = multicast_action_;
      }
      // With no response id above 0 there is no reply; the action is included only when non-zero.
      if (rid <= 0) return true;
      return SendReply(fd, conn->write_mu, kFrameResponseOk, rid, [&](emsMsgRecord* r) {
        if (action != 0) ReqSetInt(r, "action", action);
      });
    }
    case 122: {  // a multicast consumer asks for its configuration again (after a switch)
      ConfigReply reply;
      std::string mdurl;
      {
        std::lock_guard<std::mutex> g(mu_);
        reply = config_reply_;
        mdurl = consumer_mdurl_;
      }
      if (reply == ConfigReply::kConfig) {
        return SendReply(fd, conn->write_mu, kFrameResponseOk, rid, [&](emsMsgRecord* r) {
          ReqSetLong(r, "consid", control.Number("consid").value_or(0));
          PutMulticastConfig(r, mdurl);
        });
      }
      return SendReply(fd, conn->write_mu, kFrameResponseErr, rid, [&](emsMsgRecord* r) {
        // kInvalidTopic gives error 3; any other non-config choice gives 5.
        ReqSetInt(r, "err", reply == ConfigReply::kInvalidTopic ? 3 : 5);
        ReqSetString(r, "desc", reply == ConfigReply::kInvalidTopic ? "not a multicast topic" : "no configuration");
      });
    }
    case 27: {  // start a delayed consumer (no reply)
      int64_t consid = 0;
      ReplyGetLong(m, "consid", &consid);
      std::vector<Delivery> deliveries;
      {
        std::lock_guard<std::mutex> g(mu_);
        for (Subscription& sub : subs_) {
          // Only inactive subscriptions of this connection are started, so a repeated start
          // flushes nothing twice.
          if (sub.conn == conn && sub.consid == consid && !sub.active) {
            sub.active = true;
            FlushStoredLocked(sub, &deliveries);
          }
        }
      }
      Deliver(deliveries);
      return true;
    }
    case 28:  // stop a consumer's receive (no reply)
      return true;
    // Both types record (type, fcc) when "fcc" is present, and get an OK only when they carry a
    // response id.
    case 9:    // acknowledgement
    case 10: {  // a consumer's flow reply (no reply)
      int64_t fcc = 0;
      if (ReplyGetLong(m, "fcc", &fcc) == EMS_OK) {
        std::lock_guard<std::mutex> g(mu_);
        flow_counts_.push_back({type, static_cast<int>(fcc)});
      }
      return rid == 0 || SendOk(fd, conn->write_mu, rid);
    }
    case 35: {  // delete a temporary destination
      std::string dest;
      int64_t dtype = 1;
      ReplyGetString(m, "dest", &dest);
      ReplyGetLong(m, "dtype", &dtype);
      {
        std::lock_guard<std::mutex> g(mu_);
        // Only messages stored for that destination are dropped; its subscriptions stay.
        stored_.erase({static_cast<int>(dtype), dest});
      }
      return true;
    }
    case 13:  // close
      // The OK is sent whatever its result, then the false return ends the connection.
      SendOk(fd, conn->write_mu, rid);
      return false;
    case 16:
      return SendReply(fd, conn->write_mu, kFrameResponseOk, rid, [&](emsMsgRecord* r) {
        ReqSetLong(r, "sessid", id);
        // For example, id 7 gives msgid "SRV-7".
        ReqSetString(r, "msgid", ("SRV-" + std::to_string(id)).c_str());
      });
    case 23:
      return SendReply(fd, conn->write_mu, kFrameResponseOk, rid, [&](emsMsgRecord* r) { ReqSetLong(r, "prodid", id); });
    case 24:
      return true;  // no reply expected
    // Other types get an empty OK, and only when they carry a response id.
    default:
      return rid == 0 || SendOk(fd, conn->write_mu, rid);
  }
}

// Must be called with mu_ held; only active subscriptions with the same dtype and destination
// match.
void EmsTestServer::RouteLocked(const std::vector<uint8_t>& frame, int dtype, const std::string& dest,
                                std::vector<Delivery>* out) {
  std::vector<const Subscription*> matching;
  for (const Subscription& sub : subs_) {
    if (sub.active && sub.dtype == dtype && sub.dest == dest) matching.push_back(&sub);
  }
  // dtype 2 fans the message out to every match; other kinds go to a single receiver.
  if (dtype == 2) {
    for (const Subscription* sub : matching) out->push_back({sub->conn, DeliveryFrameLocked(frame, *sub)});
    return;
  }
  // With no receiver, the message is stored until a matching subscription flushes it.
  if (matching.empty()) {
    stored_[{dtype, dest}].push_back(frame);
    return;
  }
  // The turn counter is kept per destination name across dtypes. With 3 matches and the counter at
  // 4, index 1 is chosen and the counter becomes 5.
  size_t& next = next_receiver_[dest];
  const Subscription* sub = matching[next++ % matching.size()];
  out->push_back({sub->conn, DeliveryFrameLocked(frame, *sub)});
}

void EmsTestServer::FlushStoredLocked(const Subscription& sub, std::vector<Delivery>* out) {
  // Only dtype 1 subscriptions receive stored messages; they go out in stored order, and the store
  // for that destination is then emptied.
  if (sub.dtype != 1) return;
  auto it = stored_.find({sub.dtype, sub.dest});
  if (it == stored_.end()) return;
  for (const std::vector<uint8_t>& frame : it->second) out->push_back({sub.conn, DeliveryFrameLocked(frame, sub)});
  stored_.erase(it);
}

std::vector<uint8_t> EmsTestServer::DeliveryFrameLocked(const std::vector<uint8_t>& published,
                                                        const Subscription& sub) {
  // Every call uses the next sequence id, even when the build fails; deliveries_ counts only
  // frames that were built.
  std::vector<uint8_t> out = BuildDeliveryFrame(published, sub.sessid, sub.consid, next_seq_++, delivery_response_id_);
  if (!out.empty()) ++deliveries_;
  return out;
}

// Called without mu_ held; each write takes only the target connection's write lock.
void EmsTestServer::Deliver(std::vector<Delivery>& deliveries) {
  for (Delivery& d : deliveries) {
    // Empty frames, whose published bytes could not be read, are skipped.
    if (!d.frame.empty()) WriteLocked(d.conn->fd, d.conn->write_mu, d.frame.data(), d.frame.size());
  }
}

}  // namespace quarion::testpeers
