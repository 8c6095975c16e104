// FakeCCU: a stand-in for the train's CCU. It listens on a loopback address (a free port unless
// one is asked for) and runs a script for every connection it accepts: the script writes NMEA
// bytes and then closes, stalls (holds the connection open, sending nothing, until the client goes
// away or the server stops) or writes more. NMEAFramed makes the sentences to send.
// Thread-safe: the accept thread and one thread per connection; Stop (or the destructor) closes
// everything and joins them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/duration.h"

namespace quarion::testpeers {

class FakeCCU {
 public:
  // What a script does with one connection; `n` counts connections from 1.
  class Conn {
   public:
    explicit Conn(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
    // Writes all bytes; false when the client has gone.
    bool Send(const std::string& bytes);
    // Sends nothing until the client closes or the server stops.
    void Stall();
    // True once the server is stopping; a script that loops should end then.
    bool Stopping() const { return stopping_.load(); }

   private:
    int fd_;
    const std::atomic<bool>& stopping_;
  };
  // Returning closes the connection.
  using Script = std::function<void(int n, Conn& conn)>;

  // Listens on 127.0.0.1, on a free port; throws std::runtime_error when it cannot.
  explicit FakeCCU(Script script);
  // Listens on `address` (an IPv4 loopback address) and `port`; nullptr when that is taken.
  static std::unique_ptr<FakeCCU> Listen(const std::string& address, int port, Script script);
  ~FakeCCU() { Stop(); }

  int port() const { return port_; }
  int Accepted() const { return accepted_.load(); }
  // Waits until at least `n` connections were accepted; false after `limit`.
  bool WaitAccepted(int n, util::Duration limit);
  void Stop();

 private:
  FakeCCU(Script script, int listen_fd, int port);
  void AcceptLoop();

  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;  // guards conn_fds_, conn_threads_; with cv_ signals accepted_
  std::condition_variable cv_;
  std::vector<int> conn_fds_;
  std::vector<std::thread> conn_threads_;
  std::thread accept_thread_;
};

// A port on 127.0.0.1 where nothing listens (bound once and closed again).
int UnusedPort();

// "$" + body + "*" + the checksum as two upper-case hexadecimal digits.
std::string NMEAFramed(const std::string& body);

}  // namespace quarion::testpeers
