// A stand-in multicast daemon for tests: the local process that an EMS client reaches over TCP,
// with the server's handshake and framing, when the server feeds one of its consumers by multicast.
//
// It listens on 127.0.0.1 on a free port, answers the handshake, answers the daemon login (110)
// with its version fields and a daemon connection id ("mdconid"), answers the consumer
// initialisation (116) and the daemon start and stop (112, 113), and records every frame it
// receives as read by the test peers' own codec (control_frame.h), not the client's. A test can
// make it deliver a message to a consumer over its link (asking for a flow reply or not), send a
// multicast status (124) or statistics (118), leave the consumer initialisation unanswered or
// refuse it, drop its links, stall (stop reading and answering, links open), or stop (kill).
//
// Ownership: the test owns the daemon; Stop (or the destructor) closes the listening socket,
// shuts every link down and joins every thread. Thread-safety: every method may be called from any
// thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control_frame.h"

namespace quarion::testpeers {

class McastTestDaemon {
 public:
  enum class InitReply {
    kOk,      // type 10 with "consid", "sessid", "err" 0, "desc" "OK" and "nmc" 0
    kError,   // type 11 with "err" 5 and "desc" "no channel for this topic"
    kNone,    // never answered
  };

  McastTestDaemon();
  ~McastTestDaemon();
  McastTestDaemon(const McastTestDaemon&) = delete;
  McastTestDaemon& operator=(const McastTestDaemon&) = delete;

  // Listens on 127.0.0.1 with a free port (or `port` when not 0). False when that fails.
  bool Start(uint16_t port = 0);
  // Kills the daemon: no more listening, every link shut down.
  void Stop();
  uint16_t port() const { return port_; }
  std::string url() const;

  void SetInitReply(InitReply reply);
  // While stalled the daemon reads nothing and answers nothing; its links stay open.
  void SetStalled(bool stalled);
  // Shuts every open link down (the daemon keeps listening).
  void DropConnections();

  // Frames received so far (pings not included), in order, and those of one type. The 9-byte
  // flow response, which has no response id, is recorded as type 31 without properties.
  std::vector<ControlFrame> Received() const;
  std::vector<ControlFrame> Received(int type) const;
  int connections() const;
  int logins() const;
  // The daemon connection id that the last login reply gave.
  int64_t last_mdconid() const;

  // Writes to the newest logged-in link; false when there is none or the write fails.
  // A text message on `topic` for consumer `consid` of session `sessid`; `response_id` above 0
  // asks for a flow reply.
  bool DeliverText(int64_t consid, int64_t sessid, const std::string& topic, const std::string& text,
                   int32_t response_id = 0);
  // Any control frame (a status 124, statistics 118, ...).
  bool Send(const ControlFrame& frame);

 private:
  struct Link;
  void AcceptLoop();
  void Serve(Link* link);
  bool Handle(Link* link, const std::vector<uint8_t>& frame);
  bool Write(Link* link, const std::vector<uint8_t>& bytes);
  Link* NewestLoggedInLocked();

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable cv_;  // stall changes and stopping
  bool stopping_ = false;
  bool stalled_ = false;
  InitReply init_reply_ = InitReply::kOk;
  std::vector<std::unique_ptr<Link>> links_;
  std::vector<ControlFrame> received_;
  int accepted_ = 0;
  int logins_ = 0;
  int64_t next_mdconid_ = 7001;
  int64_t last_mdconid_ = 0;
  int64_t next_seq_ = 1;
};

}  // namespace quarion::testpeers
