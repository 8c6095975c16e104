// FakeCCU: a stand-in for the train's CCU. It listens on 127.0.0.1 (a free port) or on a given
// address and port, and runs a script for every connection it accepts: the script writes NMEA bytes and then closes,
// stalls (holds the connection open, sending nothing, until the client goes away or the server
// stops) or writes more. Used by the tests and by the replaying program ccu_test_server.
//
// Ownership and threads: the accept thread and one thread per connection belong to the object;
// Stop (or the destructor) closes everything and joins them. Every method may be called from any
// thread; the script runs on its connection's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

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

   private:
    int fd_;
    const std::atomic<bool>& stopping_;
  };
  // Returning closes the connection.
  using Script = std::function<void(int n, Conn& conn)>;

  // Listens on a free port of 127.0.0.1. Throws std::runtime_error when it cannot listen.
  explicit FakeCCU(Script script) : FakeCCU("127.0.0.1", 0, std::move(script)) {}
  // Listens on `host` (an IPv4 address) and `port` (0: a free one). Throws std::runtime_error
  // naming both when it cannot listen there.
  FakeCCU(const std::string& host, int port, Script script);
  ~FakeCCU() { Stop(); }
  FakeCCU(const FakeCCU&) = delete;
  FakeCCU& operator=(const FakeCCU&) = delete;

  int port() const { return port_; }
  int Accepted() const { return accepted_.load(); }
  // Waits until at least `n` connections were accepted; false after `limit`.
  bool WaitAccepted(int n, std::chrono::milliseconds limit);
  void Stop();

 private:
  void AcceptLoop();

  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  // One accepted connection: its thread closes the socket and sets `done` when its script ends.
  struct Connection {
    int fd = -1;  // -1 once closed
    bool done = false;
    std::thread thread;
  };
  // Joins and drops the connections whose script has ended; mu_ held.
  void ReapLocked();

  std::mutex mu_;  // guards conns_ (and each Connection's fd, done); with cv_ signals accepted_
  std::condition_variable cv_;
  std::list<Connection> conns_;
  std::thread accept_thread_;
};

// A port on 127.0.0.1 where nothing listens (bound once and closed again).
int UnusedPort();

}  // namespace quarion::testpeers
