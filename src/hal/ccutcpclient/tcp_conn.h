// A TCP client connection to the CCU that can be given up on: name resolution, a connect without
// a time-out of its own (the kernel's), and single-byte reads each with its own deadline. Every
// wait also wakes when the owning task's stop token is cancelled, and then fails with
// kErrStopped. Error texts follow the usual network wording ("dial tcp <addr>: connect: connection
// refused", "read tcp <local>-><remote>: i/o timeout", "EOF").
// A TcpConn is owned and used by one task; not thread-safe. It closes its socket when destroyed.
#pragma once

#include <stop_token>
#include <string>

#include "util/duration.h"
#include "util/error.h"
#include "util/result.h"

namespace quarion::hal::ccutcpclient {

// The task was asked to stop while waiting.
extern const util::Error kErrStopped;

class TcpConn {
 public:
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;
  TcpConn(TcpConn&& other) noexcept;
  TcpConn& operator=(TcpConn&&) = delete;
  ~TcpConn();

  // Resolves "host" and "port" to the first TCP address (IPv4 preferred) and gives its text
  // ("127.0.0.1:8006"). The resolver's error text on failure.
  static util::Result<std::string> Resolve(const std::string& host, int port);

  // Connects to a resolved address text, waiting until connected, refused, the kernel gives up,
  // or `stop` is cancelled.
  static util::Result<TcpConn> Dial(const std::string& address, std::stop_token stop);

  // Reads one byte, waiting at most `timeout`. Peer closed: "EOF".
  util::Result<char> ReadByte(util::Duration timeout, std::stop_token stop);

 private:
  TcpConn(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
  std::string Endpoints() const;

  int fd_ = -1;
  int wake_fd_ = -1;  // eventfd signalled when the stop token is cancelled
};

}  // namespace quarion::hal::ccutcpclient
