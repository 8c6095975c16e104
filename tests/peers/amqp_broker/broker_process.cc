/*
 * Runs the AMQP test broker as a child process and offers a minimal AMQP subscriber for tests.
 * Start forks and execs the broker with pipes on its stdin and stdout. A reader thread splits
 * stdout into lines that it keeps under a mutex, and it wakes waiters through a condition
 * variable. The first line gives the port; later lines are events that WaitForLine searches, while
 * Control writes command lines to the broker's stdin. Kill, which the destructor also runs, ends
 * and reaps the child before it joins the reader.
 */
#include "broker_process.h"

#include <fcntl.h>
#include <proton/connection.hpp>
#include <proton/connection_options.hpp>
#include <proton/container.hpp>
#include <proton/delivery.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/receiver.hpp>
#include <proton/receiver_options.hpp>
#include <proton/transport.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace quarion::testpeers {

std::unique_ptr<BrokerProcess> BrokerProcess::Start(const BrokerOptions& options) {
  std::vector<std::string> args = {AMQP_TEST_BROKER_PATH, "--port", std::to_string(options.port),
                                   "--mode", options.mode};
  if (!options.user.empty()) {
    args.insert(args.end(), {"--user", options.user, "--password", options.password});
  }
  if (!options.anonymous) args.push_back("--no-anonymous");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in_pipe[2], out_pipe[2];
  // O_CLOEXEC keeps these pipe ends from passing into the exec'd child; dup2 below clears the flag
  // only on the stdin and stdout copies.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return nullptr;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return nullptr;
  }
  pid_t pid = fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec.
    dup2(in_pipe[0], STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    // If exec fails, the child exits with 127 without running the parent's atexit handlers or
    // flushing its buffers.
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent closes the child's ends, so the reader sees end of file once the broker exits, and
  // closing stdin_fd_ ends the broker's stdin.
  close(in_pipe[0]);
  close(out_pipe[1]);
  std::unique_ptr<BrokerProcess> broker(new BrokerProcess());
  broker->pid_ = pid;
  broker->stdin_fd_ = in_pipe[1];
  int out_fd = out_pipe[0];
  broker->reader_ = std::thread([b = broker.get(), out_fd] { b->ReadLoop(out_fd); });

  // The first line is the port.
  std::unique_lock lock(broker->mu_);
  // Waits up to 10 s for the port line or for the end of output.
  broker->cv_.wait_for(lock, std::chrono::seconds(10),
                       [&] { return !broker->lines_.empty() || broker->eof_; });
  if (broker->lines_.empty()) return nullptr;  // the destructor kills and reaps it
  // A non-numeric first line parses as 0 and is treated as failure below.
  broker->port_ = std::atoi(broker->lines_.front().c_str());
  broker->lines_.erase(broker->lines_.begin());
  if (broker->port_ <= 0) return nullptr;
  return broker;
}

// Collects complete lines: partial holds a trailing piece with no newline until the rest arrives,
// and any unterminated piece left at end of file is dropped.
void BrokerProcess::ReadLoop(int fd) {
  std::string partial;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file or a read error ends the loop and sets eof_, which lets waiters stop early.
    if (n <= 0) break;
    partial.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = partial.find('\n')) != std::string::npos) {
      std::lock_guard lock(mu_);
      lines_.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
      cv_.notify_all();
    }
  }
  close(fd);
  std::lock_guard lock(mu_);
  eof_ = true;
  cv_.notify_all();
}

BrokerProcess::~BrokerProcess() { Kill(); }

void BrokerProcess::Control(const std::string& line) {
  std::string text = line + "\n";
  if (stdin_fd_ >= 0) {
    // Write failures are ignored, as happens when the broker has already exited.
    ssize_t ignored = write(stdin_fd_, text.data(), text.size());
    (void)ignored;
  }
}

// Searches every line read so far, oldest first, without removing any, so one line can satisfy
// several calls; it returns nullopt on timeout, or once output has ended without a match.
std::optional<std::string> BrokerProcess::WaitForLine(const std::string& prefix,
                                                      const std::vector<std::string>& contains,
                                                      std::chrono::milliseconds timeout) {
  auto match = [&](const std::string& l) {
    if (l.rfind(prefix, 0) != 0) return false;
    for (const auto& c : contains) {
      if (l.find(c) == std::string::npos) return false;
    }
    return true;
  };
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& l : lines_) {
      if (match(l)) {
        found = l;
        return true;
      }
    }
    return eof_;
  });
  return found;
}

std::vector<std::string> BrokerProcess::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

// The order matters: the reader blocks in read until the child's stdout closes, so the child is
// killed and reaped before the join. Each step is guarded, so a second call does nothing.
void BrokerProcess::Kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (reader_.joinable()) reader_.join();
}

// SIGSTOP freezes the broker without closing its sockets; Resume lets it continue.
void BrokerProcess::Pause() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void BrokerProcess::Resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

// ---- Subscriber

class SubscriberHandler : public proton::messaging_handler {
 public:
  SubscriberHandler(std::string url, std::string address)
      : url_(std::move(url)), address_(std::move(address)) {}

  void on_container_start(proton::container& c) override {
    proton::connection_options opts;
    opts.sasl_enabled(true).sasl_allowed_mechs("ANONYMOUS");
    c.connect(url_, opts);
  }
  void on_connection_open(proton::connection& c) override {
    // Opens one receiving link on the address with a credit window of 100.
    c.open_receiver(address_, proton::receiver_options().credit_window(100));
  }
  void on_receiver_open(proton::receiver&) override {
    std::lock_guard lock(mu_);
    attached_ = true;
    cv_.notify_all();
  }
  void on_message(proton::delivery&, proton::message& m) override {
    std::lock_guard lock(mu_);
    messages_.push_back(m);
    cv_.notify_all();
  }
  // A transport or connection error sets failed_, which ends WaitAttached early with false.
  void on_transport_error(proton::transport&) override { Failed(); }
  void on_connection_error(proton::connection&) override { Failed(); }
  void on_error(const proton::error_condition&) override {}

  bool WaitAttached(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return attached_ || failed_; });
    return attached_;
  }
  std::optional<proton::message> Next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !messages_.empty(); })) return std::nullopt;
    proton::message m = std::move(messages_.front());
    messages_.pop_front();
    return m;
  }


 private:
  void Failed() {
    std::lock_guard lock(mu_);
    failed_ = true;
    cv_.notify_all();
  }

  std::string url_, address_;
  std::mutex mu_;  // guards attached_, failed_, messages_
  std::condition_variable cv_;
  bool attached_ = false;
  bool failed_ = false;
  std::deque<proton::message> messages_;
};

// auto_stop(false) keeps the container running until the destructor calls stop. If the link does
// not attach within 5 s, the null return destroys the subscriber, which stops the container and
// joins its thread.
std::unique_ptr<Subscriber> Subscriber::Start(const std::string& url, const std::string& address) {
  std::unique_ptr<Subscriber> s(new Subscriber());
  s->handler_ = std::make_unique<SubscriberHandler>(url, address);
  s->container_ = std::make_unique<proton::container>(*s->handler_);
  s->container_->auto_stop(false);
  s->thread_ = std::thread([c = s->container_.get()] { c->run(); });
  if (!s->handler_->WaitAttached(std::chrono::seconds(5))) return nullptr;
  return s;
}

Subscriber::~Subscriber() {
  if (thread_.joinable()) {
    container_->stop();
    thread_.join();
  }
}

std::optional<proton::message> Subscriber::Next(std::chrono::milliseconds timeout) {
  return handler_->Next(timeout);
}

}  // namespace quarion::testpeers
