#include "async/server.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <stop_token>

#include <httplib.h>
#include <sys/socket.h>

#include "logging/logging.h"
#include "util/format.h"

namespace quarion::async {

using namespace std::chrono_literals;

struct Server::State {
  httplib::Server svr;
  Handler handler;
  ServerOptions options;
  std::string address;      // "%s:%d" of host and port, for the log
  std::string bind_host;    // host given to the socket layer
  int port = 0;
  std::stop_source handler_stop;  // raised when the shutdown stops waiting for handlers

  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  int bound_port = 0;
  bool serving_done = false;
  bool shutdown_requested = false;
  bool abandoned = false;  // Shutdown gave up on the serving thread: it must not log any more
};

namespace {

const char* kServerClosed = "http: Server closed";

logging::Entry StdLogger() { return logging::Entry(); }

Request ToRequest(const httplib::Request& in, std::stop_token stop) {
  Request r;
  r.method = in.method;
  r.path = in.path;
  auto q = in.target.find('?');
  if (q != std::string::npos) r.query = in.target.substr(q + 1);
  for (const auto& [k, v] : in.headers) r.headers.Add(k, v);
  r.remote_addr = in.remote_addr;
  r.stop = std::move(stop);
  return r;
}

void FromResponse(const Response& in, httplib::Response& out) {
  out.status = in.status;
  for (const auto& [k, v] : in.headers.All()) {
    if (strcasecmp(k.c_str(), "Content-Length") == 0) continue;  // the server writes its own
    out.headers.emplace(k, v);
  }
  out.body = in.body;
}

void Dispatch(Server::State& st, Request& request, httplib::Response& res) {
  Response response;
  try {
    st.handler(request, response);
  } catch (const std::exception& e) {
    StdLogger().WithField("error", e.what()).Error("http handler failed");
    response = Response{};
    response.status = 500;
  } catch (...) {
    response = Response{};
    response.status = 500;
  }
  FromResponse(response, res);
}

// Answers an exchange whose body was refused. The rest of the body is never read; the
// connection is closed after the answer (one request per connection).
void Refuse(httplib::Response& res, int status) {
  res.status = status;
  res.body.clear();
}

}  // namespace

Server::Server(std::shared_ptr<State> state, util::WaitGroup& wg, std::thread thread)
    : state_(std::move(state)), wg_(wg), thread_(std::move(thread)) {}

Server::~Server() {
  Shutdown();
}

int Server::WaitListening(util::Duration d) {
  auto deadline = std::chrono::steady_clock::now() + d;
  while (true) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->serving_done || state_->shutdown_requested) return 0;
      if (state_->bound_port != 0 && state_->svr.is_running()) return state_->bound_port;
    }
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(2ms);
  }
}

void Server::Shutdown() {
  State& st = *state_;
  {
    std::lock_guard lock(st.mu);
    if (shut_down_) return;
    shut_down_ = true;
    st.shutdown_requested = true;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + st.options.shutdown_timeout;
  auto cancel_at = deadline - st.options.cancel_margin;
  if (cancel_at < start) cancel_at = start;

  // Stop accepting. The listener only takes a stop once it runs, and only one: wait until it
  // runs (or the serving thread ended without listening), then stop it once.
  while (true) {
    {
      std::lock_guard lock(st.mu);
      if (st.serving_done) break;
    }
    if (st.svr.is_running()) {
      st.svr.stop();
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(1ms);
  }

  bool done;
  {
    std::unique_lock lock(st.mu);
    done = st.cv.wait_until(lock, cancel_at, [&] { return st.serving_done; });
  }
  if (!done) {
    st.handler_stop.request_stop();
    std::unique_lock lock(st.mu);
    done = st.cv.wait_until(lock, deadline, [&] { return st.serving_done; });
    if (!done) st.abandoned = true;
  }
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
  st->address = util::Sprintf("%s:%d", host.c_str(), port);
  st->bind_host = host.empty() ? "0.0.0.0" : host;
  st->port = port;
  StdLogger().Infof("HTTP interface starting on %s", st->address.c_str());

  auto secs = [](util::Duration d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d);
  };
  auto& svr = st->svr;
  svr.set_tcp_nodelay(true);
  svr.set_payload_max_length(options.max_body_bytes);
  svr.set_read_timeout(secs(options.read_timeout));
  // One request per connection: a refused body is left unread, and the library would otherwise
  // take its rest for the next request. It also lets a shutdown end without idle connections.
  svr.set_keep_alive_max_count(1);
  // The library's default socket options share the port with any other socket of the same user
  // (SO_REUSEPORT): a second listener would silently take part of the requests. Only allow
  // rebinding a port in TIME_WAIT.
  svr.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  // The state owns the server, and the server's routes refer back to the state: a weak pointer
  // keeps that from being a cycle. Routes run only while the serving thread (an owner) lives.
  std::weak_ptr<Server::State> weak = st;
  auto plain = [weak](const httplib::Request& req, httplib::Response& res) {
    auto s = weak.lock();
    if (!s) return;
    Request request = ToRequest(req, s->handler_stop.get_token());
    request.body = req.body;
    Dispatch(*s, request, res);
  };
  auto with_body = [weak](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
    auto s = weak.lock();
    if (!s) return;
    Request request = ToRequest(req, s->handler_stop.get_token());
    const auto started = std::chrono::steady_clock::now();
    bool too_large = false;
    bool too_slow = false;
    res.status = 200;
    bool ok = reader([&](const char* data, size_t n) {
      if (request.body.size() + n > s->options.max_body_bytes) {
        too_large = true;
        return false;
      }
      if (std::chrono::steady_clock::now() - started > s->options.body_timeout) {
        too_slow = true;
        return false;
      }
      request.body.append(data, n);
      return true;
    });
    if (!ok || too_large || too_slow) {
      if (too_large || res.status == 413) {
        Refuse(res, 413);
      } else if (too_slow) {
        Refuse(res, 408);
      } else {
        Refuse(res, 400);
      }
      return;
    }
    Dispatch(*s, request, res);
  };
  const std::string any = "[\\s\\S]*";
  svr.Get(any, plain);
  svr.Options(any, plain);
  svr.Post(any, with_body);
  svr.Put(any, with_body);
  svr.Patch(any, with_body);
  svr.Delete(any, with_body);

  wg.Add(1);
  std::thread thread([st] {
    util::Error err;
    int bound = 0;
    errno = 0;
    if (st->port == 0) {
      bound = st->svr.bind_to_any_port(st->bind_host);
    } else if (st->svr.bind_to_port(st->bind_host, st->port)) {
      bound = st->port;
    } else {
      bound = -1;
    }
    if (bound <= 0) {
      int e = errno;
      err = util::Error::New(util::Sprintf("listen tcp %s: %s", st->address.c_str(),
                                           e != 0 ? std::strerror(e) : "cannot bind"));
    } else {
      bool requested;
      {
        std::lock_guard lock(st->mu);
        st->bound_port = bound;
        requested = st->shutdown_requested;
      }
      if (!requested) st->svr.listen_after_bind();
    }
    std::lock_guard lock(st->mu);
    if (!st->abandoned) {
      if (!err && !st->shutdown_requested) err = util::Error::New("http server ended without shutdown");
      if (err) StdLogger().WithError(err).Error("http server stopped unexpectedly");
      StdLogger().WithField("error", err ? err.Text() : std::string(kServerClosed)).Info("http server stopped");
    }
    st->serving_done = true;
    st->bound_port = 0;
    st->cv.notify_all();
  });
  return std::make_unique<Server>(std::move(st), wg, std::move(thread));
}

}  // namespace quarion::async
