/*
 * Owns one non-blocking TCP socket plus an eventfd used to cancel blocking waits. Resolve turns a
 * host and port into "ip:port" text; Dial parses that text back, connects, and waits for
 * completion. ReadByte then reads one byte per call against a deadline. Each blocking call
 * registers a StopWake that writes to the eventfd when its stop_token is cancelled, and Wait
 * returns kErrStopped once the eventfd is readable. The eventfd is never read, so after one signal
 * every later Wait on the same connection also returns kErrStopped.
 */
#include "hal/ccutcpclient/tcp_conn.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "util/format.h"
#include "util/socket_address.h"

namespace quarion::hal::ccutcpclient {

// Returned as the error itself, so callers can compare against it.
const util::Error kErrStopped = util::Error::New("stopped");

namespace {

// "?" for an address of another family.
std::string AddressText(const sockaddr* sa) {
  std::string text = util::SocketAddressText(sa);
  return text.empty() ? "?" : text;
}

// Parses a text made by AddressText back into a socket address.
bool ParseAddress(const std::string& text, sockaddr_storage* out, socklen_t* len) {
  std::memset(out, 0, sizeof *out);
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  int port = std::atoi(text.c_str() + colon + 1);
  if (port <= 0 || port > 65535) return false;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    *len = sizeof *in6;
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &in6->sin6_addr) == 1;
  }
  auto* in = reinterpret_cast<sockaddr_in*>(out);
  in->sin_family = AF_INET;
  in->sin_port = htons(static_cast<uint16_t>(port));
  *len = sizeof *in;
  return inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1;
}

// Waits until `fd` shows `events`, the deadline passes (false) or the stop fd fires (kErrStopped).
util::Result<bool> Wait(int fd, short events, int wake_fd,
                        std::optional<std::chrono::steady_clock::time_point> deadline) {
  while (true) {
    int timeout_ms = -1;
    if (deadline) {
      // The remaining time is rounded up, so 0.4 ms left polls for 1 ms instead of 0. Each poll is
      // capped at 60 s and the remainder is recomputed, so long deadlines are waited out in
      // slices.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      timeout_ms = static_cast<int>(std::min<int64_t>(left.count(), 60'000));
    }
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Error::New(std::string("poll: ") + std::strerror(errno));
    }
    // The stop fd is checked first, so stop wins when both fds are ready. Error or hang-up flags
    // on `fd` count as ready and are reported by the caller's next socket call.
    if (fds[1].revents != 0) return kErrStopped;
    if (fds[0].revents != 0) return true;
  }
}

// An eventfd that is signalled when `stop` is cancelled, for as long as the callback lives.
struct StopWake {
  // A stop_callback runs at once if stop was already requested, so an earlier cancellation still
  // wakes the wait. The callback is unregistered when this object goes out of scope.
  explicit StopWake(int fd, std::stop_token stop)
      : callback(std::move(stop), [fd] {
          uint64_t one = 1;
          [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
        }) {}
  std::stop_callback<std::function<void()>> callback;
};

}  // namespace

// The source is left at -1 so its destructor closes nothing.
TcpConn::TcpConn(TcpConn&& other) noexcept : fd_(other.fd_), wake_fd_(other.wake_fd_) {
  other.fd_ = -1;
  other.wake_fd_ = -1;
}

TcpConn::~TcpConn() {
  if (fd_ >= 0) ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

util::Result<std::string> TcpConn::Resolve(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  // An empty host passes nullptr to getaddrinfo.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    return util::Error::New(util::Sprintf("lookup %s: %s", host.c_str(), ::gai_strerror(rc)));
  }
  const addrinfo* pick = res;
  // The first IPv4 result is preferred; without one, the first result of any family is used.
  for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  std::string text = pick != nullptr ? AddressText(pick->ai_addr) : "";
  ::freeaddrinfo(res);
  if (text.empty() || text == "?") return util::Error::New("lookup " + host + ": no suitable address");
  return text;
}

util::Result<TcpConn> TcpConn::Dial(const std::string& address, std::stop_token stop) {
  sockaddr_storage sa;
  socklen_t len = 0;
  if (!ParseAddress(address, &sa, &len)) return util::Error::New("dial tcp " + address + ": bad address");
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return util::Error::New(std::string("dial tcp ") + address + ": eventfd: " + std::strerror(errno));
  int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    ::close(wake);
    return util::Error::New(std::string("dial tcp ") + address + ": socket: " + std::strerror(errno));
  }
  TcpConn conn(fd, wake);  // closes both on every return below
  // Constructed after `conn`, so it is destroyed first and its callback never writes to an eventfd
  // that `conn` has already closed.
  StopWake wake_on_stop(wake, stop);
  // An immediate success skips the wait. Otherwise EINPROGRESS means the connect completes in the
  // background, and the wait has no deadline: only completion, a socket error or stop ends it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    if (errno != EINPROGRESS) {
      return util::Error::New("dial tcp " + address + ": connect: " + std::strerror(errno));
    }
    auto ready = Wait(fd, POLLOUT, wake, std::nullopt);
    if (!ready.ok()) return ready.error();
    int soerr = 0;
    socklen_t soerr_len = sizeof soerr;
    // After POLLOUT, SO_ERROR holds the outcome of the background connect. A failing getsockopt is
    // reported through its own errno.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &soerr_len) != 0) soerr = errno;
    if (soerr != 0) return util::Error::New("dial tcp " + address + ": connect: " + std::strerror(soerr));
  }
  return conn;
}

// Gives "local->remote" for error texts, with "?" for a side whose address cannot be read.
std::string TcpConn::Endpoints() const {
  sockaddr_storage local{}, remote{};
  socklen_t llen = sizeof local, rlen = sizeof remote;
  std::string l = ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &llen) == 0
                      ? AddressText(reinterpret_cast<sockaddr*>(&local))
                      : "?";
  std::string r = ::getpeername(fd_, reinterpret_cast<sockaddr*>(&remote), &rlen) == 0
                      ? AddressText(reinterpret_cast<sockaddr*>(&remote))
                      : "?";
  return l + "->" + r;
}

util::Result<char> TcpConn::ReadByte(util::Duration timeout, std::stop_token stop) {
  StopWake wake_on_stop(wake_fd_, stop);
  // The deadline is computed once, so retries after EAGAIN or EINTR do not extend it.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  while (true) {
    auto ready = Wait(fd_, POLLIN, wake_fd_, deadline);
    if (!ready.ok()) return ready.error();
    if (!*ready) return util::Error::New("read tcp " + Endpoints() + ": i/o timeout");
    char c = 0;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n == 1) return c;
    // A zero-byte recv means the peer closed the connection.
    if (n == 0) return util::Error::New("EOF");
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return util::Error::New("read tcp " + Endpoints() + ": " + std::strerror(errno));
  }
}

}  // namespace quarion::hal::ccutcpclient
