/*
 * Runs the multicast daemon peer. Start binds a listener and starts the accept thread, which hands
 * each accepted link to Serve. Serve completes the handshake, then reads frames and passes each
 * one to Handle. Handle records the frame under mu_, gives a login its connection id and writes
 * the canned reply. DeliverText and Send write from the test's thread to the newest logged-in
 * link. Stop shuts everything down and joins the threads before closing the sockets.
 */
#include "mcast_test_daemon.h"

#include <sys/socket.h>
#include <unistd.h>

#include "delivery_frame.h"
#include "peer_socket.h"
#include "testing/listen_on.h"
#include "wire/byte_order.h"

namespace quarion::testpeers {

// One accepted client connection; write_mu serialises the replies written by Serve and the frames
// the test sends on the same socket.
struct McastTestDaemon::Link {
  int fd = -1;
  std::thread thread;
  std::mutex write_mu;
  bool logged_in = false;  // guarded by the daemon's mu_
};

namespace {

// The largest frame ReadFrame accepts: 16 × 1024 × 1024 = 16777216 bytes.
constexpr size_t kMaxFrame = 16u * 1024 * 1024;

// The reply echoes the request's response id so the client can match it to the request that waits.
ControlFrame Reply(int type, int32_t rid) {
  ControlFrame f;
  f.type = type;
  f.response_id = rid;
  return f;
}

}  // namespace

McastTestDaemon::McastTestDaemon() = default;

McastTestDaemon::~McastTestDaemon() { Stop(); }

bool McastTestDaemon::Start(uint16_t port) {
  int bound = 0;
  listen_fd_ = testing::ListenOn("127.0.0.1", port, &bound);
  // port_ is set even when listening fails; on failure no acceptor thread is started.
  port_ = static_cast<uint16_t>(bound);
  if (listen_fd_ < 0) return false;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void McastTestDaemon::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    // A second Stop, or the destructor after Stop, returns here; so does Stop on a daemon that
    // never listened.
    if (stopping_ || listen_fd_ < 0) return;
    stopping_ = true;
    // Shutting sockets under the lock unblocks the Serve threads' reads.
    for (auto& l : links_) ::shutdown(l->fd, SHUT_RDWR);
  }
  // Wakes Serve threads waiting out a stall so they see stopping_ and return.
  cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  // Links are taken out only after the acceptor is joined, so none can be added meanwhile; they
  // are joined outside mu_ because Serve takes it.
  std::vector<std::unique_ptr<Link>> links;
  {
    std::lock_guard<std::mutex> g(mu_);
    links.swap(links_);
  }
  JoinThenClose(links);
}

std::string McastTestDaemon::url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

void McastTestDaemon::SetInitReply(InitReply reply) {
  std::lock_guard<std::mutex> g(mu_);
  init_reply_ = reply;
}

void McastTestDaemon::SetStalled(bool stalled) {
  {
    std::lock_guard<std::mutex> g(mu_);
    stalled_ = stalled;
  }
  cv_.notify_all();
}

void McastTestDaemon::DropConnections() {
  std::lock_guard<std::mutex> g(mu_);
  for (auto& l : links_) ::shutdown(l->fd, SHUT_RDWR);
}

std::vector<ControlFrame> McastTestDaemon::Received() const {
  std::lock_guard<std::mutex> g(mu_);
  return received_;
}

std::vector<ControlFrame> McastTestDaemon::Received(int type) const {
  std::lock_guard<std::mutex> g(mu_);
  return FramesOfType(received_, type);
}

int McastTestDaemon::connections() const {
  std::lock_guard<std::mutex> g(mu_);
  return accepted_;
}

int McastTestDaemon::logins() const {
  std::lock_guard<std::mutex> g(mu_);
  return logins_;
}

int64_t McastTestDaemon::last_mdconid() const {
  std::lock_guard<std::mutex> g(mu_);
  return last_mdconid_;
}

// Caller holds mu_; the last logged-in entry of links_ wins.
McastTestDaemon::Link* McastTestDaemon::NewestLoggedInLocked() {
  for (auto it = links_.rbegin(); it != links_.rend(); ++it) {
    if ((*it)->logged_in) return it->get();
  }
  return nullptr;
}

bool McastTestDaemon::Write(Link* link, const std::vector<uint8_t>& bytes) {
  // An empty byte vector counts as a failed write.
  return !bytes.empty() && WriteLocked(link->fd, link->write_mu, bytes.data(), bytes.size());
}

bool McastTestDaemon::DeliverText(int64_t consid, int64_t sessid, const std::string& topic, const std::string& text,
                                  int32_t response_id) {
  Link* link = nullptr;
  int64_t seq = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    link = NewestLoggedInLocked();
    // The sequence number is consumed even when no link is found.
    seq = next_seq_++;
  }
  if (link == nullptr) return false;
  return Write(link, BuildDeliveryFrame(BuildTextMessageFrame(topic, text), sessid, consid, seq, response_id));
}

bool McastTestDaemon::Send(const ControlFrame& frame) {
  Link* link = nullptr;
  {
    std::lock_guard<std::mutex> g(mu_);
    link = NewestLoggedInLocked();
  }
  return link != nullptr && Write(link, WriteControlFrame(frame));
}

void McastTestDaemon::AcceptLoop() {
  AcceptLinks(listen_fd_, mu_, stopping_, accepted_, links_, [this](Link* link) { Serve(link); });
}

void McastTestDaemon::Serve(Link* link) {
  // Waits while stalled; false once the daemon stops.
  auto await_running = [&] {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return !stalled_ || stopping_; });
    return !stopping_;
  };
  // The client's opening is read before the stall check, so a stalled daemon leaves the client
  // waiting for the handshake answer.
  if (!ReadHandshakeStart(link->fd) || !await_running() || !FinishHandshake(link->fd, link->write_mu, 2)) return;
  std::vector<uint8_t> frame;
  for (;;) {
    const FrameRead read = ReadFrame(link->fd, frame, kMaxFrame);
    if (read == FrameRead::kEnd) break;
    // Pings are neither recorded nor answered.
    if (read == FrameRead::kPing) continue;
    // A frame read during a stall waits here until the stall ends; a false from Handle
    // (unparseable frame or failed write) ends the link.
    if (!await_running() || !Handle(link, frame)) break;
  }
}

bool McastTestDaemon::Handle(Link* link, const std::vector<uint8_t>& frame) {
  ControlFrame f;
  std::string error;
  if (IsFlowResponse(frame)) {
    // It has response id 0, so the default branch sends no reply.
    f.type = 31;  // the flow response
  } else if (!ParseControlFrame(frame.data(), frame.size(), &f, &error)) {
    return false;
  }
  InitReply init_reply;
  int64_t mdconid = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    received_.push_back(f);
    init_reply = init_reply_;
    if (f.type == 110) {
      ++logins_;
      link->logged_in = true;
      // Ids count up from 7001: the first login gets 7001, the second 7002.
      mdconid = last_mdconid_ = next_mdconid_++;
    }
  }
  const int32_t rid = f.response_id;
  switch (f.type) {
    case 110: {  // daemon login
      ControlFrame r = Reply(10, rid);
      r.properties = {{"version", StringValue("8.6.0 daemon")}, {"major", ShortValue(8)}, {"minor", ShortValue(6)},
                      {"update", ShortValue(0)},  {"vbuild", ShortValue(4)},  {"mdconid", LongValue(mdconid)}};
      return Write(link, WriteControlFrame(r));
    }
    case 116: {  // consumer initialisation
      // Returning true keeps the link open while the request stays unanswered.
      if (init_reply == InitReply::kNone) return true;
      if (init_reply == InitReply::kError) {
        ControlFrame r = Reply(11, rid);
        r.properties = {{"err", IntValue(5)}, {"desc", StringValue("no channel for this topic")}};
        return Write(link, WriteControlFrame(r));
      }
      ControlFrame r = Reply(10, rid);
      // consid and sessid are echoed from the request, 0 when absent.
      r.properties = {{"consid", LongValue(f.Number("consid").value_or(0))},
                      {"sessid", LongValue(f.Number("sessid").value_or(0))},
                      {"err", IntValue(0)},
                      {"desc", StringValue("OK")},
                      {"nmc", IntValue(0)}};
      return Write(link, WriteControlFrame(r));
    }
    default:
      // Start, stop and anything else that waits: a plain OK.
      return rid <= 0 || Write(link, WriteControlFrame(Reply(10, rid)));
  }
}

}  // namespace quarion::testpeers
