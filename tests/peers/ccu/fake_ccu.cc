/*
 * Runs a scripted TCP server on a loopback port for tests. A background thread polls the listening
 * socket and gives each accepted socket its own thread, which runs the script with a Conn and then
 * closes the socket. Conn's waits check the shared stopping_ flag every 20 ms, so a script notices
 * Stop. Stop sets that flag, joins the accept thread, shuts down open sockets and joins every
 * connection thread.
 */
#include "peers/ccu/fake_ccu.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "testing/listen_on.h"

namespace quarion::testpeers {
namespace {

// Port 0 asks for any free port; ListenOn writes the port it actually bound through `port`.
int ListenLoopback(int* port) {
  int fd = testing::ListenOn("127.0.0.1", 0, port);
  if (fd < 0) throw std::runtime_error("cannot listen on 127.0.0.1");
  return fd;
}

}  // namespace

bool FakeCCU::Conn::Send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE. A
    // partial write loops for the rest; EINTR retries.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool FakeCCU::Conn::Wait(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!stopping_.load()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd p{fd_, POLLIN, 0};
    // Each poll lasts at most 20 ms, so a Stop is seen within about that long even when the limit
    // is long.
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 20)));
    if (n > 0) {
      char buf[64];
      // Incoming bytes are read and thrown away. This keeps the poll from firing again at once and
      // is how a closed peer (recv returning 0) is detected.
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return false;  // the client closed
    }
  }
  return false;
}

void FakeCCU::Conn::Stall() {
  // Wait returns true only when its 20 ms elapse with the peer still open, so this loops until it
  // closes or the server stops.
  while (Wait(std::chrono::milliseconds(20))) {
  }
}

FakeCCU::FakeCCU(Script script) : script_(std::move(script)) {
  listen_fd_ = ListenLoopback(&port_);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

FakeCCU::FakeCCU(Script script, int listen_fd, int port) : script_(std::move(script)), listen_fd_(listen_fd), port_(port) {
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

std::unique_ptr<FakeCCU> FakeCCU::Listen(const std::string& address, int port, Script script) {
  int fd = testing::ListenOn(address, port, &port);
  if (fd < 0) return nullptr;
  return std::unique_ptr<FakeCCU>(new FakeCCU(std::move(script), fd, port));
}

void FakeCCU::AcceptLoop() {
  while (!stopping_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms timeout lets the loop see stopping_ without a connection arriving.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int n = accepted_.load() + 1;
    // Finished connections are reaped here, under mu_, before the new one is added.
    std::lock_guard lock(mu_);
    ReapLocked();
    Connection& c = conns_.emplace_back();
    c.fd = fd;
    // The thread may keep `&c` because std::list elements never move. It closes the fd under mu_,
    // so Stop never shuts down a descriptor that is already closed.
    c.thread = std::thread([this, &c, fd, n] {
      Conn conn(fd, stopping_);
      script_(n, conn);
      std::lock_guard lock(mu_);
      ::close(fd);
      c.fd = -1;
      c.done = true;
    });
    // accepted_ is raised only after the connection is in conns_, so WaitAccepted never wakes for
    // a connection that is not yet tracked.
    accepted_.store(n);
    cv_.notify_all();
  }
}

void FakeCCU::ReapLocked() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    it->thread.join();  // the thread has nothing left to do but return
    it = conns_.erase(it);
  }
}

bool FakeCCU::WaitAccepted(int n, util::Duration limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return accepted_.load() >= n; });
}

void FakeCCU::Stop() {
  // exchange makes Stop run only once, whether it comes from the caller or the destructor.
  if (stopping_.exchange(true)) return;
  if (accept_thread_.joinable()) accept_thread_.join();
  std::list<Connection> conns;
  {
    std::lock_guard lock(mu_);
    // Wakes a script that is blocked writing to a client that does not read.
    for (auto& c : conns_) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
    // The list is moved out under the lock and joined without it, because each connection thread
    // takes mu_ as it finishes; joining while holding mu_ would deadlock.
    conns.splice(conns.end(), conns_);
  }
  for (auto& c : conns) c.thread.join();
  ::close(listen_fd_);
}

std::string NMEAFramed(const std::string& body) {
  unsigned x = 0;
  // The checksum is the XOR of every body byte. An empty body gives 0, printed as "00".
  for (unsigned char c : body) x ^= c;
  char cs[3];
  std::snprintf(cs, sizeof cs, "%02X", x);
  return "$" + body + "*" + cs;
}

}  // namespace quarion::testpeers
