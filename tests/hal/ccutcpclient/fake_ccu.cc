/*
 * Runs a loopback TCP server for tests on a port the kernel picks. A background thread polls the
 * listening socket every 20 ms and accepts each client. Each client gets its own thread, which
 * runs the script with the 1-based connection number and a Conn over the socket, then shuts the
 * socket down. The atomic stopping_ flag ends the accept loop and any Stall. accepted_ counts
 * connections and wakes WaitAccepted through cv_ and mu_. Stop joins every thread and closes every
 * descriptor.
 */
#include "hal/ccutcpclient/fake_ccu.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace quarion::hal::ccutcpclient::testing {
namespace {

int ListenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

// Loops because send may accept fewer bytes than asked, and retries on EINTR. Returns false on any
// other error or a zero-byte send. MSG_NOSIGNAL turns a write to a closed peer into an error
// instead of SIGPIPE.
bool FakeCCU::Conn::Send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Keeps the connection open without ever answering: it reads and drops client bytes, polling every
// 20 ms so a Stop is noticed. It returns when the client closes or a read fails.
void FakeCCU::Conn::Stall() {
  while (!stopping_.load()) {
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, 20);
    if (n > 0) {
      char buf[64];
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return;  // the client closed
    }
  }
}

FakeCCU::FakeCCU(Script script) : script_(std::move(script)) {
  listen_fd_ = ListenLoopback(&port_);
  // Started only after listen_fd_ and port_ are set, because AcceptLoop reads listen_fd_ at once.
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

void FakeCCU::AcceptLoop() {
  while (!stopping_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Only this thread stores accepted_, so load plus one is the next 1-based number. It is stored
    // only after the thread is registered, so a waiter never sees a count without its thread in
    // conn_threads_.
    int n = accepted_.load() + 1;
    std::lock_guard lock(mu_);
    conn_fds_.push_back(fd);
    conn_threads_.emplace_back([this, fd, n] {
      Conn conn(fd, stopping_);
      script_(n, conn);
      ::shutdown(fd, SHUT_RDWR);
    });
    accepted_.store(n);
    cv_.notify_all();
  }
}

bool FakeCCU::WaitAccepted(int n, util::Duration limit) {
  std::unique_lock lock(mu_);
  // Returns true at once if n connections were already accepted, and false if limit passes first.
  return cv_.wait_for(lock, limit, [&] { return accepted_.load() >= n; });
}

void FakeCCU::Stop() {
  // exchange lets only the first call do the teardown; later calls return at once.
  if (stopping_.exchange(true)) return;
  // The accept thread is joined first so no connection thread can be added after the swap below.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(conn_threads_);
  }
  for (auto& t : threads) t.join();
  // Descriptors are closed only after all threads have joined, so no script is still using one.
  for (int fd : conn_fds_) ::close(fd);
  ::close(listen_fd_);
}

// Returns a loopback port that was free a moment ago. Nothing listens there afterwards, though
// another socket may take it.
int UnusedPort() {
  int port = 0;
  int fd = ListenLoopback(&port);
  ::close(fd);
  return port;
}

}  // namespace quarion::hal::ccutcpclient::testing
