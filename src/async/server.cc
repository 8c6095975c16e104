#include "async/server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <vector>

#include "logging/logging.h"
#include "util/format.h"
#include "util/socket_address.h"

namespace quarion::async {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

const char* kServerClosed = "http: Server closed";
constexpr SteadyTime kNever = SteadyTime::max();

logging::Entry StdLogger() { return logging::Entry(); }

}  // namespace

// One request from its header to its answer. Made when the request line arrives, owned by its
// connection. Touched by the event thread, and by one worker while the connection is suspended.
struct Exchange {
  std::string uri;  // as sent: path and query, still escaped
  bool presented = false;  // the header was complete and the request counted as active
  bool too_large = false;  // the body went over the limit; its bytes are dropped
  bool handled = false;    // a worker ran the handler; the response waits to be queued
  MHD_Connection* connection = nullptr;
  Request request;
  Response response;
};

// One TCP connection, from its opening to its closing (libmicrohttpd's socket context).
struct Conn {
  int fd = -1;
  SteadyTime deadline = kNever;  // when the connection is cut unless it moved on by then
  bool in_request = false;       // between a complete header and the end of its answer
  bool cut = false;              // shut down by the server thread
  std::unique_ptr<Exchange> exchange;
};

struct Server::State {
  Handler handler;
  ServerOptions options;
  std::stop_source handler_stop;  // raised when the shutdown stops waiting for handlers

  MHD_Daemon* daemon = nullptr;  // set before the threads start, cleared by the server thread
  int listen_fd = -1;
  int bound_port = 0;  // set before the threads start; 0 when listening failed

  std::mutex mu;  // guards every field below
  std::condition_variable cv;       // wakes the server thread and Shutdown
  std::condition_variable work_cv;  // wakes idle workers
  bool stopping = false;      // Shutdown has begun
  bool serving_done = false;  // the server thread has stopped the daemon
  bool abandoned = false;     // Shutdown gave up waiting: the server thread must not log any more
  SteadyTime next_wake = kNever;  // when the server thread looks at the deadlines next
  std::set<Conn*> conns;
  int active = 0;  // requests presented and not completed
  std::deque<Exchange*> jobs;  // complete requests waiting for a worker
  std::map<std::thread::id, std::thread> workers;
  std::vector<std::thread> finished_workers;  // ended when idle, to be joined
  size_t idle_workers = 0;
  bool stop_workers = false;

  // When the server thread cuts `c`: at its deadline, or at once when Shutdown has begun and it
  // waits between requests. Under mu.
  SteadyTime CutTime(const Conn& c) const { return stopping && !c.in_request ? SteadyTime::min() : c.deadline; }

  // Sets the deadline of `c`; wakes the server thread when it must look earlier. Under mu.
  void SetDeadline(Conn* c, SteadyTime deadline) {
    c->deadline = deadline;
    if (CutTime(*c) < next_wake) cv.notify_all();
  }

  // Runs the handler; an exception becomes a 500 answer.
  void Call(Request& request, Response& response);
  void Submit(Exchange* ex);
  void WorkerLoop();
  void Run(Exchange* ex);
  void ServeLoop();
};

namespace {

// --- listening -------------------------------------------------------------------------------

util::Error ListenError(const std::string& address, int err) {
  return util::Error::New(util::Sprintf("listen tcp %s: %s", address.c_str(), std::strerror(err)));
}

// A bound, listening, non-blocking socket on host:port. An empty host is every interface: one
// IPv6 socket that takes IPv4 as well, or IPv4 alone where the system has no IPv6.
util::Result<int> Listen(const std::string& host, int port, const std::string& address) {
  std::vector<std::pair<sockaddr_storage, socklen_t>> candidates;
  if (host.empty()) {
    sockaddr_storage ss{};
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    candidates.emplace_back(ss, sizeof(sockaddr_in6));
    sockaddr_storage ss4{};
    auto* in4 = reinterpret_cast<sockaddr_in*>(&ss4);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_ANY);
    in4->sin_port = htons(static_cast<uint16_t>(port));
    candidates.emplace_back(ss4, sizeof(sockaddr_in));
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    std::string bare = host;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    int rc = getaddrinfo(bare.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (rc != 0) {
      return util::Error::New(util::Sprintf("listen tcp %s: %s", address.c_str(), gai_strerror(rc)));
    }
    for (addrinfo* a = res; a; a = a->ai_next) {
      sockaddr_storage ss{};
      std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
      candidates.emplace_back(ss, a->ai_addrlen);
    }
    freeaddrinfo(res);
  }
  int last_error = EADDRNOTAVAIL;
  for (auto& [ss, len] : candidates) {
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    int yes = 1;
    // Rebinding a port in TIME_WAIT is fine; sharing it with another listener (SO_REUSEPORT) is not.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (ss.ss_family == AF_INET6 && host.empty()) {
      int no = 0;
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 && listen(fd, 1024) == 0) return fd;
    last_error = errno;
    close(fd);
    // Every interface: only a missing IPv6 lets IPv4 alone stand in; a taken port is an error.
    if (host.empty() && last_error != EAFNOSUPPORT && last_error != EADDRNOTAVAIL) break;
  }
  return ListenError(address, last_error);
}

int BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// The process may hold only so many open files; every connection is one.
size_t ConnectionLimit(size_t wanted) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return wanted;
  constexpr rlim_t kReserve = 128;  // files and sockets of the rest of the service
  size_t room = rl.rlim_cur > 2 * kReserve ? static_cast<size_t>(rl.rlim_cur - kReserve) : rl.rlim_cur / 2;
  return std::max<size_t>(1, std::min(wanted, room));
}

// --- requests --------------------------------------------------------------------------------

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path with its %XX escapes decoded; false for a broken escape.
bool DecodePath(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]);
    int lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

MHD_Result AddHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<Headers*>(cls)->Add(key, value ? value : "");
  return MHD_YES;
}

// True when the request declares a body longer than `max` (the library itself refuses a length
// that is no number).
bool DeclaresTooLarge(const Request& r, size_t max) {
  if (!r.headers.Has("Content-Length")) return false;
  std::string v = r.headers.Get("Content-Length");
  unsigned long long n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec == std::errc::result_out_of_range) return true;
  return ec == std::errc() && end == v.data() + v.size() && n > max;
}

MHD_Result Queue(MHD_Connection* connection, const Response& r) {
  MHD_Response* resp =
      MHD_create_response_from_buffer(r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
  if (resp == nullptr) return MHD_NO;
  for (const auto& [k, v] : r.headers.All()) {
    if (strcasecmp(k.c_str(), "Content-Length") == 0) continue;  // the library writes its own
    MHD_add_response_header(resp, k.c_str(), v.c_str());
  }
  MHD_Result ok = MHD_queue_response(connection, static_cast<unsigned>(r.status), resp);
  MHD_destroy_response(resp);
  return ok;
}

// An answer of the server's own to a request it refuses; the connection is closed after it (what
// is left of the request is not read).
MHD_Result Refuse(MHD_Connection* connection, int status) {
  Response r;
  r.status = status;
  r.headers.Set("Connection", "close");
  return Queue(connection, r);
}

Conn* ConnOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info ? static_cast<Conn*>(info->socket_context) : nullptr;
}

// --- libmicrohttpd callbacks (all on the event thread) ----------------------------------------

void OnConnection(void* cls, MHD_Connection* connection, void** socket_context, MHD_ConnectionNotificationCode code) {
  auto* st = static_cast<Server::State*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto* c = new Conn;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    c->fd = info ? info->connect_fd : -1;
    *socket_context = c;
    std::lock_guard lock(st->mu);
    st->conns.insert(c);
    st->SetDeadline(c, std::chrono::steady_clock::now() + st->options.header_timeout);
    return;
  }
  // Closed: the socket is closed after this returns, so the server thread, which shuts sockets
  // down under the lock, never reaches a descriptor that another connection may reuse.
  auto* c = static_cast<Conn*>(*socket_context);
  if (c == nullptr) return;
  {
    std::lock_guard lock(st->mu);
    st->conns.erase(c);
  }
  delete c;
  *socket_context = nullptr;
}

void* OnRequestLine(void*, const char* uri, MHD_Connection* connection) {
  Conn* c = ConnOf(connection);
  if (c == nullptr) return nullptr;
  c->exchange = std::make_unique<Exchange>();
  c->exchange->uri = uri ? uri : "";
  c->exchange->connection = connection;
  return c->exchange.get();
}

void OnCompleted(void* cls, MHD_Connection* connection, void** con_cls, MHD_RequestTerminationCode) {
  auto* st = static_cast<Server::State*>(cls);
  auto* ex = static_cast<Exchange*>(*con_cls);
  *con_cls = nullptr;
  Conn* c = ConnOf(connection);
  std::lock_guard lock(st->mu);
  if (ex != nullptr && ex->presented) {
    --st->active;
    st->cv.notify_all();
  }
  if (c != nullptr) {
    c->in_request = false;
    // The next request's header must come within the header time-out (this closes idle ones).
    st->SetDeadline(c, std::chrono::steady_clock::now() + st->options.header_timeout);
    if (c->exchange.get() == ex) c->exchange.reset();
  }
}

// The first call of a request: its header is complete.
MHD_Result Present(Server::State* st, MHD_Connection* connection, Exchange* ex, const char* method) {
  Request& r = ex->request;
  r.method = method;
  std::string_view uri = ex->uri;
  size_t q = uri.find('?');
  if (q != std::string_view::npos) r.query = std::string(uri.substr(q + 1));
  MHD_get_connection_values(connection, MHD_HEADER_KIND, AddHeader, &r.headers);
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info) r.remote_addr = util::SocketAddressText(info->client_addr);
  r.stop = st->handler_stop.get_token();
  ex->presented = true;
  {
    std::lock_guard lock(st->mu);
    ++st->active;
    Conn* c = ConnOf(connection);
    if (c) {
      c->in_request = true;
      st->SetDeadline(c, std::chrono::steady_clock::now() + st->options.body_timeout);
    }
  }
  if (!DecodePath(uri.substr(0, q), r.path)) return Refuse(connection, 400);
  // A body declared larger than the limit is refused before a byte of it is read.
  if (DeclaresTooLarge(r, st->options.max_body_bytes)) return Refuse(connection, 413);
  return MHD_YES;
}

MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char*, const char* method, const char*,
                     const char* upload_data, size_t* upload_data_size, void** con_cls) {
  auto* st = static_cast<Server::State*>(cls);
  auto* ex = static_cast<Exchange*>(*con_cls);
  if (ex == nullptr) return MHD_NO;  // no request line seen: cannot happen
  if (!ex->presented) return Present(st, connection, ex, method);
  if (*upload_data_size > 0) {
    if (!ex->too_large && ex->request.body.size() + *upload_data_size > st->options.max_body_bytes) {
      ex->too_large = true;
      std::string().swap(ex->request.body);
    }
    if (!ex->too_large) ex->request.body.append(upload_data, *upload_data_size);
    *upload_data_size = 0;
    return MHD_YES;
  }
  if (ex->too_large) return Refuse(connection, 413);
  if (ex->handled) return Queue(connection, ex->response);
  // The whole request is in. From here on only the library's time-out for a connection on which
  // nothing moves applies (a client that does not read its answer).
  {
    std::lock_guard lock(st->mu);
    Conn* c = ConnOf(connection);
    if (c) st->SetDeadline(c, kNever);
  }
  if (st->options.may_block && !st->options.may_block(ex->request)) {
    // Answered at once: the handler cannot hold up the event thread.
    st->Call(ex->request, ex->response);
    return Queue(connection, ex->response);
  }
  // A worker runs the handler while the connection waits.
  MHD_suspend_connection(connection);
  st->Submit(ex);
  return MHD_YES;
}

void OnLibraryLog(void*, const char* fmt, va_list ap) {
  char buf[512];
  vsnprintf(buf, sizeof buf, fmt, ap);
  std::string text = buf;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  StdLogger().WithField("error", text).Debug("http server connection error");
}

}  // namespace

// --- workers ---------------------------------------------------------------------------------

void Server::State::Submit(Exchange* ex) {
  std::lock_guard lock(mu);
  jobs.push_back(ex);
  if (jobs.size() > idle_workers && workers.size() < std::max<size_t>(1, options.max_workers)) {
    std::thread t([this] { WorkerLoop(); });
    workers.emplace(t.get_id(), std::move(t));
  } else {
    work_cv.notify_one();
  }
}

void Server::State::WorkerLoop() {
  constexpr auto kIdleEnd = 30s;  // a worker idle this long ends, but the last one stays
  std::unique_lock lock(mu);
  while (true) {
    while (jobs.empty() && !stop_workers) {
      ++idle_workers;
      bool woke = work_cv.wait_for(lock, kIdleEnd, [&] { return !jobs.empty() || stop_workers; });
      --idle_workers;
      if (!woke && workers.size() > 1) {
        auto me = workers.find(std::this_thread::get_id());
        finished_workers.push_back(std::move(me->second));
        workers.erase(me);
        cv.notify_all();  // the server thread joins it
        return;
      }
    }
    if (jobs.empty()) return;  // stopping; joined by the server thread
    Exchange* ex = jobs.front();
    jobs.pop_front();
    lock.unlock();
    Run(ex);
    lock.lock();
  }
}

void Server::State::Call(Request& request, Response& response) {
  try {
    handler(request, response);
  } catch (const std::exception& e) {
    StdLogger().WithField("error", e.what()).Error("http handler failed");
    response = Response{};
    response.status = 500;
  } catch (...) {
    response = Response{};
    response.status = 500;
  }
}

void Server::State::Run(Exchange* ex) {
  Response response;
  Call(ex->request, response);
  ex->response = std::move(response);
  ex->handled = true;
  // After the resume the event thread owns the exchange again (and may free it at once). The
  // library's own lock orders the writes above before the event thread's reads. No lock of ours
  // is held: the library may call back into the server under its lock.
  MHD_Connection* connection = ex->connection;
  MHD_resume_connection(connection);
}

// --- the server thread -----------------------------------------------------------------------

void Server::State::ServeLoop() {
  std::unique_lock lock(mu);
  while (true) {
    const SteadyTime now = std::chrono::steady_clock::now();
    SteadyTime next = kNever;
    for (Conn* c : conns) {
      if (c->cut) continue;
      const SteadyTime cut_time = CutTime(*c);
      if (cut_time <= now) {
        // The event thread sees the end of the stream and closes the connection.
        shutdown(c->fd, SHUT_RDWR);
        c->cut = true;
      } else {
        next = std::min(next, cut_time);
      }
    }
    for (auto& t : finished_workers) t.join();
    finished_workers.clear();
    if (stopping && active == 0) break;
    // Asleep until a deadline, or until a notification: a new earlier deadline, a worker that
    // ended, the end of a request, or Shutdown.
    next_wake = next;
    if (next == kNever) {
      cv.wait(lock);
    } else {
      cv.wait_until(lock, next);
    }
    next_wake = kNever;
  }
  lock.unlock();

  // No request is active: stopping the daemon closes the remaining connections.
  MHD_stop_daemon(daemon);
  close(listen_fd);

  lock.lock();
  daemon = nullptr;
  listen_fd = -1;
  stop_workers = true;
  work_cv.notify_all();
  std::vector<std::thread> ending = std::move(finished_workers);
  for (auto& [id, t] : workers) ending.push_back(std::move(t));
  workers.clear();
  lock.unlock();
  for (auto& t : ending) t.join();

  lock.lock();
  if (!abandoned) StdLogger().WithField("error", std::string(kServerClosed)).Info("http server stopped");
  serving_done = true;
  cv.notify_all();
}

// --- Server ----------------------------------------------------------------------------------

Server::Server(std::shared_ptr<State> state, util::WaitGroup& wg, std::thread thread)
    : state_(std::move(state)), wg_(wg), thread_(std::move(thread)) {}

Server::~Server() { Shutdown(); }

int Server::WaitListening(util::Duration) {
  // StartServer returns only once the server listens or has failed to, so there is nothing to
  // wait for.
  std::lock_guard lock(state_->mu);
  return state_->stopping ? 0 : state_->bound_port;
}

void Server::Shutdown() {
  State& st = *state_;
  MHD_Daemon* daemon;
  {
    std::lock_guard lock(st.mu);
    if (shut_down_) return;
    shut_down_ = true;
    daemon = st.serving_done ? nullptr : st.daemon;  // the server thread stops it only after `stopping`
  }
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + st.options.shutdown_timeout;
  auto cancel_at = deadline - st.options.cancel_margin;
  if (cancel_at < start) cancel_at = start;

  if (daemon != nullptr) {
    // Stop accepting: new connections are refused from here on.
    MHD_quiesce_daemon(daemon);
    shutdown(st.listen_fd, SHUT_RDWR);
  }
  std::unique_lock lock(st.mu);
  st.stopping = true;  // the server thread closes the connections between requests
  st.cv.notify_all();
  bool done = st.cv.wait_until(lock, cancel_at, [&] { return st.serving_done; });
  if (!done) {
    st.handler_stop.request_stop();
    done = st.cv.wait_until(lock, deadline, [&] { return st.serving_done; });
    if (!done) st.abandoned = true;
  }
  lock.unlock();
  if (done) {
    if (thread_.joinable()) thread_.join();
  } else {
    StdLogger().Infof("http server shutdown error: %s", "context deadline exceeded");
    if (thread_.joinable()) thread_.detach();
  }
  StdLogger().Info("http server shutdown complete");
  wg_.Done();
}

std::unique_ptr<Server> StartServer(util::WaitGroup& wg, const std::string& host, int port, Handler handler,
                                    ServerOptions options) {
  auto st = std::make_shared<Server::State>();
  st->handler = std::move(handler);
  st->options = options;
  const std::string address = util::Sprintf("%s:%d", host.c_str(), port);
  StdLogger().Infof("HTTP interface starting on %s", address.c_str());
  wg.Add(1);

  util::Error err;
  auto fd = Listen(host, port, address);
  if (!fd.ok()) {
    err = fd.error();
  } else {
    st->listen_fd = *fd;
    const unsigned write_secs = static_cast<unsigned>(
        std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(options.idle_write_timeout).count()));
    st->daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG, 0, nullptr,
        nullptr, &OnRequest, st.get(),
        MHD_OPTION_EXTERNAL_LOGGER, &OnLibraryLog, st.get(),  // first, so that it gets every message
        MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(st->listen_fd),
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(ConnectionLimit(options.max_connections)),
        MHD_OPTION_CONNECTION_TIMEOUT, write_secs,
        MHD_OPTION_NOTIFY_CONNECTION, &OnConnection, st.get(),
        MHD_OPTION_NOTIFY_COMPLETED, &OnCompleted, st.get(),
        MHD_OPTION_URI_LOG_CALLBACK, &OnRequestLine, st.get(),
        MHD_OPTION_END);
    if (st->daemon == nullptr) {
      err = util::Error::New(util::Sprintf("listen tcp %s: cannot start the HTTP server", address.c_str()));
      close(st->listen_fd);
      st->listen_fd = -1;
    }
  }
  if (err) {
    StdLogger().WithError(err).Error("http server stopped unexpectedly");
    StdLogger().WithField("error", err.Text()).Info("http server stopped");
    st->serving_done = true;
    return std::make_unique<Server>(std::move(st), wg, std::thread());
  }
  st->bound_port = BoundPort(st->listen_fd);
  // The server thread shares the state, so a thread that Shutdown gives up on (and detaches)
  // touches nothing that is freed under it.
  std::thread thread([st] { st->ServeLoop(); });
  return std::make_unique<Server>(std::move(st), wg, std::move(thread));
}

}  // namespace quarion::async
