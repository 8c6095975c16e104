// StartServer serves one handler over HTTP/1.1 on a listen address, each request on a worker
// thread of its own, and hands back a Server whose Shutdown stops it within a time limit.
//
// Limits that protect the service from its clients: a request body larger than
// `max_body_bytes` is answered 413 without being read further; each read of a request waits at
// most `read_timeout` and the whole body must arrive within `body_timeout` (else 408, or the
// connection is cut). Each connection carries one request (no keep-alive).
//
// Shutdown: stop accepting, let running requests finish until shortly before the limit, then
// raise the requests' stop token (handlers that may block watch it) and give up waiting at the
// limit. A serving thread that is still busy then is left to finish on its own: it owns every
// object it touches (the server, the handler) through shared pointers and no longer logs, so
// nothing it uses is freed under it. The completion counter is held from StartServer until
// Shutdown has run, whatever became of the serving thread.
//
// Records go to the process's standard logger (no service fields). Server is thread-safe;
// Shutdown may be called more than once (later calls do nothing).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "async/http.h"
#include "util/duration.h"
#include "util/wait_group.h"

namespace quarion::async {

struct ServerOptions {
  size_t max_body_bytes = 1 << 20;
  util::Duration read_timeout = std::chrono::seconds(10);     // each read of header or body
  util::Duration body_timeout = std::chrono::seconds(10);     // the whole body
  util::Duration shutdown_timeout = std::chrono::seconds(10);
  // How long before the shutdown limit the requests' stop token is raised.
  util::Duration cancel_margin = std::chrono::milliseconds(500);
};

class Server {
 public:
  struct State;  // shared with the serving thread
  Server(std::shared_ptr<State> state, util::WaitGroup& wg, std::thread thread);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The shutdown function: graceful stop within the shutdown time-out, logs, then takes one off
  // the completion counter.
  void Shutdown();

  // Waits up to `d` until the server listens; the bound port, or 0 when it does not listen
  // (yet, or any more, or never because listening failed).
  int WaitListening(util::Duration d);

 private:
  std::shared_ptr<State> state_;
  util::WaitGroup& wg_;
  std::thread thread_;  // joined when it ended in time, else detached
  bool shut_down_ = false;  // guarded by the state's lock
};

// Logs "HTTP interface starting on <host>:<port>", adds one to `wg`, starts serving `handler` on
// host:port (empty host: all interfaces; port 0: any free port) and returns at once. When the
// port cannot be bound the serving thread logs "http server stopped unexpectedly" and
// "http server stopped" and ends; Shutdown must still be called to release `wg`. `wg` must
// outlive the call of Shutdown.
std::unique_ptr<Server> StartServer(util::WaitGroup& wg, const std::string& host, int port, Handler handler,
                                    ServerOptions options = {});

}  // namespace quarion::async
