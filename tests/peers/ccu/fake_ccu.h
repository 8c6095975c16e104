// FakeCCU: a stand-in for the train's CCU. It listens on a loopback address (a free port unless
// one is asked for) and runs a script for every connection it accepts: the script writes NMEA
// bytes and then closes, stalls (holds the connection open, sending nothing, until the client goes
// away or the server stops), writes more or paces its writes. NMEAFramed makes the sentences to
// send. Used by the tests and by the replaying program ccu_test_server.
//
// Ownership and threads: the accept thread and one thread per connection belong to the object; a
// connection is closed and its thread joined when its script ends, Stop (or the destructor) closes
// everything and joins them. Every method may be called from any thread; the script runs on its
// connection's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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
    // Waits up to `limit`; false (at once) when the client closed or the server stops.
    bool Wait(std::chrono::milliseconds limit);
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
  FakeCCU(const FakeCCU&) = delete;
  FakeCCU& operator=(const FakeCCU&) = delete;

  int port() const { return port_; }
  int Accepted() const { return accepted_.load(); }
  // Waits until at least `n` connections were accepted; false after `limit`.
  bool WaitAccepted(int n, util::Duration limit);
  void Stop();

 private:
  // One accepted connection: its thread closes the socket and sets `done` when its script ends.
  struct Connection {
    int fd = -1;  // -1 once closed
    bool done = false;
    std::thread thread;
  };

  FakeCCU(Script script, int listen_fd, int port);
  void AcceptLoop();
  // Joins and drops the connections whose script has ended; mu_ held.
  void ReapLocked();

  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;  // guards conns_ (and each Connection's fd, done); with cv_ signals accepted_
  std::condition_variable cv_;
  std::list<Connection> conns_;
  std::thread accept_thread_;
};

// "$" + body + "*" + the checksum as two upper-case hexadecimal digits.
std::string NMEAFramed(const std::string& body);

}  // namespace quarion::testpeers
