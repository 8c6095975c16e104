// StartServer serves one handler over HTTP/1.1 on a listen address and hands back a Server whose
// Shutdown stops it within a time limit.
//
// Connections are served by one event-driven thread (libmicrohttpd), so an open connection costs
// a socket and a small buffer, not a thread: slow or idle clients cannot hold up the others. Each
// complete request is handed to a small pool of worker threads that grows on demand up to
// `max_workers` and shrinks again when idle, so a handler that blocks (the DIO2 receiver waits
// while its queue is full) holds only its own request. Requests that cannot block (see
// `may_block`) are answered on the event thread itself.
//
// Limits that protect the service from its clients:
// - a connection must deliver a whole request header within `header_timeout` of being opened or
//   of its previous response (this also closes idle keep-alive connections); the connection is
//   closed otherwise;
// - a request body must arrive whole within `body_timeout` of its header; the connection is
//   closed otherwise;
// - a body larger than `max_body_bytes` is answered 413: at once when its declared length is too
//   large, else when the body ends (its bytes are dropped, not kept); the connection is closed;
// - at most `max_connections` connections are open at once (the library turns further ones
//   away); a connection on which nothing moves for `idle_write_timeout` while its answer is
//   written is closed.
// Errors of methods and paths are the handler's to answer: the server passes every method on.
//
// An empty host listens on all interfaces, IPv6 and IPv4 alike (IPv4 only when the system has no
// IPv6).
//
// Shutdown: stop accepting, close the connections that wait between requests, let running
// requests finish until shortly before the limit, then raise the requests' stop token (handlers
// that may block watch it) and give up waiting at the limit. A request still running then is left
// to finish on the server's own thread, which owns everything it touches through shared pointers
// and no longer logs. The completion counter is held from StartServer until Shutdown has run.
//
// Records go to the process's standard logger (no service fields). Server is thread-safe;
// Shutdown may be called more than once (later calls do nothing).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "async/http.h"
#include "util/duration.h"
#include "util/wait_group.h"

namespace quarion::async {

struct ServerOptions {
  size_t max_body_bytes = 1 << 20;
  util::Duration header_timeout = std::chrono::seconds(10);
  util::Duration body_timeout = std::chrono::seconds(10);
  util::Duration idle_write_timeout = std::chrono::seconds(10);  // whole seconds, at least 1
  util::Duration shutdown_timeout = std::chrono::seconds(10);
  // How long before the shutdown limit the requests' stop token is raised.
  util::Duration cancel_margin = std::chrono::milliseconds(500);
  size_t max_connections = 4000;  // lowered to fit the process's limit of open files
  size_t max_workers = 32;
  // Whether the handler may wait before it answers `request`. A request for which this is false
  // is answered at once on the event thread, without the hand-over to a worker; unset, every
  // request goes to a worker.
  std::function<bool(const Request&)> may_block;
};

class Server {
 public:
  struct State;  // shared with the server's threads
  Server(std::shared_ptr<State> state, util::WaitGroup& wg, std::thread thread);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The shutdown function: graceful stop within the shutdown time-out, logs, then takes one off
  // the completion counter.
  void Shutdown();

  // The bound port, or 0 when the server does not listen (any more, or never because listening
  // failed). StartServer returns only once it listens or has failed to, so this does not wait and
  // `d` goes unused.
  int WaitListening(util::Duration d);

 private:
  std::shared_ptr<State> state_;
  util::WaitGroup& wg_;
  std::thread thread_;  // the server thread: joined when it ended in time, else detached
  bool shut_down_ = false;  // guarded by the state's lock
};

// Logs "HTTP interface starting on <host>:<port>", adds one to `wg`, starts serving `handler` on
// host:port (empty host: all interfaces; port 0: any free port) and returns. When the port cannot
// be bound it logs "http server stopped unexpectedly" and "http server stopped" and serves
// nothing; Shutdown must still be called to release `wg`. `wg` must outlive the call of Shutdown.
std::unique_ptr<Server> StartServer(util::WaitGroup& wg, const std::string& host, int port, Handler handler,
                                    ServerOptions options = {});

}  // namespace quarion::async
