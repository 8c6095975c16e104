/*
 * Exercises the HTTP server end to end over loopback: each test starts it through StartServer with
 * a WaitGroup, a handler and ServerOptions, then talks to it through an httplib client or a
 * RawConn that writes raw bytes. The handler reads a Request (method, decoded path, query,
 * headers, body, remote address, stop token) and fills a Response that the server writes back. The
 * tests cover body size and time limits, isolation from slow connections and blocked handlers,
 * dual-stack listening, and the shutdown sequence, whose log records are read back through
 * CaptureLog. StartServer adds one to the WaitGroup and Shutdown releases it, even when listening
 * failed.
 */
#include "async/server.h"

#include <atomic>
#include <future>
#include <latch>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "logging/capture.h"
#include "testing/raw_conn.h"
#include "util/bounded_queue.h"

namespace quarion::async {
namespace {

using namespace std::chrono_literals;
using logging::testing::CaptureLog;
using quarion::testing::RawConn;
using ::testing::Contains;

// Returns the "message" field of every captured record in log order, using "" where a record has
// none, so tests can compare whole sequences.
std::vector<std::string> Messages(const CaptureLog& log) {
  std::vector<std::string> out;
  for (const auto& r : log.Json()) out.push_back(r.value("message", ""));
  return out;
}

// Returns a pointer into recs, so it is valid only while the caller keeps that vector alive;
// comparing it with nullptr is always fine.
const nlohmann::json* Find(const std::vector<nlohmann::json>& recs, const std::string& msg) {
  for (const auto& r : recs) {
    if (r.value("message", "") == msg) return &r;
  }
  return nullptr;
}

// Starts a server on an OS-chosen port (port 0) and stops it when the test leaves scope. port
// stays 0 if WaitListening gave up within 5 s.
struct Running {
  util::WaitGroup wg;
  std::unique_ptr<Server> server;
  int port = 0;

  explicit Running(Handler h, ServerOptions o = {}) {
    server = StartServer(wg, "127.0.0.1", 0, std::move(h), o);
    port = server->WaitListening(5s);
  }
  ~Running() {
    if (server) server->Shutdown();
  }
};

TEST(ServerTest, HandsRequestToHandlerAndWritesItsResponse) {
  CaptureLog log;
  std::promise<Request> seen;
  Running r([&](Request& req, Response& res) {
    seen.set_value(req);
    res.status = 201;
    res.headers.Set("Content-Type", "application/json");
    res.headers.Add("X-Multi", "a");
    res.headers.Add("X-Multi", "b");
    res.body = "{\"ok\":true}";
  });
  ASSERT_NE(r.port, 0);
  httplib::Client c("127.0.0.1", r.port);
  // The query string is split off the target, so the handler sees path and query separately.
  auto res = c.Put("/v1/thing?x=1&y=2", httplib::Headers{{"X-Test", "yes"}}, "hello", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "{\"ok\":true}");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res->get_header_value_count("X-Multi"), 2u);
  Request req = seen.get_future().get();
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.path, "/v1/thing");
  EXPECT_EQ(req.query, "x=1&y=2");
  EXPECT_EQ(req.body, "hello");
  // Header lookup ignores case: the client sent "X-Test" and the lookup uses "x-test".
  EXPECT_EQ(req.headers.Get("x-test"), "yes");
  EXPECT_EQ(req.headers.Get("Content-Type"), "text/plain");
  // While a request is being served its stop token is live but not yet raised.
  EXPECT_FALSE(req.stop.stop_requested());
  EXPECT_TRUE(req.stop.stop_possible());
  // The start record shows the port as configured (0), not the port actually bound.
  EXPECT_NE(Find(log.Json(), "HTTP interface starting on 127.0.0.1:0"), nullptr);
}

TEST(ServerTest, EveryMethodReachesTheHandler) {
  std::mutex mu;
  std::vector<std::string> methods;
  Running r([&](Request& req, Response& res) {
    std::lock_guard lock(mu);
    methods.push_back(req.method);
    res.status = 204;
  });
  httplib::Client c("127.0.0.1", r.port);
  ASSERT_TRUE(c.Get("/a"));
  ASSERT_TRUE(c.Post("/a", "x", "text/plain"));
  ASSERT_TRUE(c.Put("/a", "x", "text/plain"));
  ASSERT_TRUE(c.Patch("/a", "x", "text/plain"));
  ASSERT_TRUE(c.Delete("/a"));
  ASSERT_TRUE(c.Options("/a"));
  std::lock_guard lock(mu);
  EXPECT_EQ(methods, (std::vector<std::string>{"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}));
}

TEST(ServerTest, BodyOverTheLimitIsRefusedWith413) {
  std::atomic<int> calls{0};
  ServerOptions o;
  o.max_body_bytes = 1000;
  Running r([&](Request&, Response&) { ++calls; }, o);
  httplib::Client c("127.0.0.1", r.port);
  // Exactly max_body_bytes (1000) is accepted and 1001 is refused, so the limit is inclusive.
  auto ok = c.Put("/x", std::string(1000, 'a'), "text/plain");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  auto big = c.Put("/x", std::string(1001, 'a'), "text/plain");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);

  // Without a length (chunked), the limit holds as well.
  RawConn conn(r.port);
  ASSERT_TRUE(conn.connected());
  std::string chunk(600, 'b');
  conn.Send("POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n");
  // Chunk sizes are hex, so 0x258 = 600 bytes per chunk. The second chunk brings the total to
  // 1200, past the 1000 limit.
  conn.Send("258\r\n" + chunk + "\r\n258\r\n" + chunk + "\r\n0\r\n\r\n");
  std::string answer = conn.ReadAll();
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 413"));
  // Only the first 1000-byte request reached the handler.
  EXPECT_EQ(calls.load(), 1);
}

TEST(ServerTest, StalledBodyIsCutOff) {
  std::atomic<int> calls{0};
  ServerOptions o;
  o.body_timeout = 200ms;
  Running r([&](Request&, Response&) { ++calls; }, o);
  RawConn conn(r.port);
  ASSERT_TRUE(conn.connected());
  // Only 10 of the 100 declared bytes arrive. The server must drop the connection after
  // body_timeout, and it may answer with a 4xx status or say nothing at all.
  conn.Send("PUT /x HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n0123456789");
  std::string answer = conn.ReadAll();  // returns once the server closes the connection
  EXPECT_THAT(answer, ::testing::AnyOf(::testing::IsEmpty(), ::testing::StartsWith("HTTP/1.1 4")));
  EXPECT_EQ(calls.load(), 0);
}

TEST(ServerTest, TricklingBodyIsCutOffAtTheBodyTimeOut) {
  std::atomic<int> calls{0};
  ServerOptions o;
  o.body_timeout = 100ms;
  Running r([&](Request&, Response&) { ++calls; }, o);
  RawConn conn(r.port);
  ASSERT_TRUE(conn.connected());
  conn.Send("PUT /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n");
  // Each chunk comes well within any per-read limit; the whole body does not.
  bool cut = false;
  // Sending a chunk every 20 ms keeps each gap far below 100 ms, so only a limit on the whole body
  // can end this. 250 rounds of 20 ms bound the wait at 5 s, and TrySend fails once the server has
  // closed.
  for (int i = 0; i < 250 && !cut; ++i) {
    std::this_thread::sleep_for(20ms);
    cut = !conn.TrySend("1\r\nx\r\n");
  }
  EXPECT_TRUE(cut) << "still open after 5 s";
  EXPECT_EQ(conn.ReadAll(), "");  // cut off without an answer, as a stalled header is
  EXPECT_EQ(calls.load(), 0);
}

// The same pattern for the header: each gap is short, and only the total header_timeout can cut
// the connection.
TEST(ServerTest, TricklingHeaderIsCutOffAtTheHeaderTimeOut) {
  std::atomic<int> calls{0};
  ServerOptions o;
  o.header_timeout = 200ms;
  Running r([&](Request&, Response&) { ++calls; }, o);
  RawConn conn(r.port);
  ASSERT_TRUE(conn.connected());
  conn.Send("GET /livez HTTP/1.1\r\n");
  bool cut = false;
  for (int i = 0; i < 250 && !cut; ++i) {
    std::this_thread::sleep_for(20ms);
    cut = !conn.TrySend("X");  // a header byte far within any per-read limit
  }
  EXPECT_TRUE(cut) << "still open after 5 s";
  EXPECT_EQ(calls.load(), 0);
}

TEST(ServerTest, IdleKeepAliveConnectionIsClosedAfterTheTimeOut) {
  ServerOptions o;
  o.header_timeout = 200ms;
  Running r([&](Request&, Response& res) { res.body = "ok"; }, o);
  RawConn conn(r.port);
  ASSERT_TRUE(conn.connected());
  for (int i = 0; i < 2; ++i) {  // the connection is kept for a further request
    conn.Send("GET /a HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_THAT(conn.ReadResponse(), ::testing::StartsWith("HTTP/1.1 200"));
  }
  bool closed = false;
  // header_timeout also limits how long an idle keep-alive connection waits for its next request.
  for (int i = 0; i < 250 && !closed; ++i) {
    std::this_thread::sleep_for(20ms);
    closed = conn.PeerClosed();
  }
  EXPECT_TRUE(closed) << "idle connection still open after 5 s";
}

TEST(ServerTest, DeclaredBodyOverTheLimitIsRefusedWithoutWaitingForIt) {
  std::atomic<int> calls{0};
  ServerOptions o;
  // With a 60 s body timeout, a 413 in time shows the refusal comes from the declared
  // Content-Length alone.
  o.body_timeout = 60s;  // a server that waited for the body would not answer in this test's time
  Running r([&](Request&, Response&) { ++calls; }, o);
  // The first length is one byte over 1048576. The second is too large for any 64-bit integer, so
  // the length must be refused rather than wrapped.
  for (const char* length : {"1048577", "1000000000000000000000000000000"}) {
    RawConn conn(r.port);
    ASSERT_TRUE(conn.connected());
    conn.Send(std::string("PUT /v1/statedetermination HTTP/1.1\r\nHost: a\r\nContent-Length: ") + length +
              "\r\n\r\n{");
    EXPECT_THAT(conn.ReadAll(), ::testing::StartsWith("HTTP/1.1 413")) << length;
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST(ServerTest, SlowAndIdleConnectionsDoNotHoldUpOtherRequests) {
  Running r([](Request&, Response& res) { res.body = "alive"; });
  ASSERT_NE(r.port, 0);
  // 1000 connections: half of them idle, half sending a header slowly.
  std::vector<std::unique_ptr<RawConn>> slow;
  // Even indices stay silent. Odd indices send a request line and one header but never finish the
  // header.
  for (int i = 0; i < 1000; ++i) {
    slow.push_back(std::make_unique<RawConn>(r.port));
    ASSERT_TRUE(slow.back()->connected()) << i;
    if (i % 2 == 1) slow.back()->Send("GET /livez HTTP/1.1\r\nHost: a\r\n");
  }
  for (int round = 0; round < 3; ++round) {
    // Each round feeds one more header byte to every slow connection, then requires a fresh client
    // to be answered within its 1 s timeouts.
    for (int i = 1; i < 1000; i += 2) slow[i]->TrySend("X");
    httplib::Client c("127.0.0.1", r.port);
    c.set_read_timeout(1s);
    c.set_connection_timeout(1s);
    auto res = c.Get("/livez");
    ASSERT_TRUE(res) << "round " << round;
    EXPECT_EQ(res->body, "alive");
  }
}

TEST(ServerTest, BlockedHandlersDoNotHoldUpOtherRequests) {
  std::atomic<bool> release{false};
  std::atomic<int> blocked{0};
  Running r([&](Request& req, Response& res) {
    if (req.path == "/block") {
      ++blocked;
      while (!release && !req.stop.stop_requested()) std::this_thread::sleep_for(1ms);
    }
    res.body = req.path;
  });
  std::vector<std::future<int>> waiting;
  for (int i = 0; i < 12; ++i) {
    waiting.push_back(std::async(std::launch::async, [port = r.port] {
      httplib::Client c("127.0.0.1", port);
      auto res = c.Put("/block", "x", "text/plain");
      return res ? res->status : -1;
    }));
  }
  // Waits up to about 5 s for all twelve handlers to be blocked at once before probing with /fast.
  for (int i = 0; i < 5000 && blocked < 12; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(blocked.load(), 12);
  httplib::Client c("127.0.0.1", r.port);
  c.set_read_timeout(1s);
  auto res = c.Get("/fast");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "/fast");
  release = true;
  for (auto& w : waiting) EXPECT_EQ(w.get(), 200);
}

TEST(ServerTest, RequestsThatCannotBlockAreAnsweredWhileEveryWorkerWaits) {
  std::atomic<bool> release{false};
  std::atomic<int> blocked{0};
  ServerOptions o;
  o.max_workers = 2;
  // may_block marks only /block as able to block, so the two workers are reserved for it and other
  // paths are answered without them.
  o.may_block = [](const Request& req) { return req.path == "/block"; };
  Running r([&](Request& req, Response& res) {
    if (req.path == "/block") {
      ++blocked;
      while (!release && !req.stop.stop_requested()) std::this_thread::sleep_for(1ms);
    }
    res.body = req.path;
  }, o);
  std::vector<std::future<int>> waiting;
  // With max_workers 2 and three /block requests, two run and the third waits. It completes with
  // 200 once release frees a worker.
  for (int i = 0; i < 3; ++i) {  // more than the workers: one waits for a worker
    waiting.push_back(std::async(std::launch::async, [port = r.port] {
      httplib::Client c("127.0.0.1", port);
      auto res = c.Put("/block", "x", "text/plain");
      return res ? res->status : -1;
    }));
  }
  for (int i = 0; i < 5000 && blocked < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(blocked.load(), 2);
  httplib::Client c("127.0.0.1", r.port);
  c.set_read_timeout(1s);
  // /livez is answered within 1 s while both workers are held.
  auto res = c.Get("/livez");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "/livez");
  release = true;
  for (auto& w : waiting) EXPECT_EQ(w.get(), 200);
}

TEST(ServerTest, EmptyHostListensOnIPv6AndIPv4) {
  util::WaitGroup wg;
  // An empty host listens on both address families. The handler echoes remote_addr, which puts
  // IPv6 addresses in brackets followed by a port.
  auto s = StartServer(wg, "", 0, [](Request& req, Response& res) { res.body = req.remote_addr; });
  int port = s->WaitListening(5s);
  ASSERT_NE(port, 0);
  for (bool ipv6 : {true, false}) {
    RawConn conn(port, ipv6);
    ASSERT_TRUE(conn.connected()) << (ipv6 ? "[::1]" : "127.0.0.1");
    conn.Send("GET /livez HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    std::string answer = conn.ReadAll();
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(answer, ::testing::HasSubstr(ipv6 ? "[::1]:" : "127.0.0.1:"));
  }
  s->Shutdown();
}

TEST(ServerTest, EveryMethodAndAnEmptyBodyReachTheHandler) {
  std::mutex mu;
  std::vector<std::string> seen;
  Running r([&](Request& req, Response& res) {
    std::lock_guard lock(mu);
    seen.push_back(req.method + " " + req.path + " [" + req.body + "]");
    res.status = 405;
  });
  // TRACE is accepted too. A POST without a length and a PUT with Content-Length 0 both reach the
  // handler with an empty body.
  for (const char* request : {"POST /livez HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
                              "TRACE /livez HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
                              "PUT /v1/x%20y HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"}) {
    RawConn conn(r.port);
    ASSERT_TRUE(conn.connected());
    conn.Send(request);
    EXPECT_THAT(conn.ReadAll(), ::testing::StartsWith("HTTP/1.1 405")) << request;
  }
  std::lock_guard lock(mu);
  // The path is percent-decoded: "x%20y" becomes "x y".
  EXPECT_EQ(seen, (std::vector<std::string>{"POST /livez []", "TRACE /livez []", "PUT /v1/x y []"}));
}

TEST(ServerTest, PortInUseLogsAndShutdownStillReleasesTheCounter) {
  util::WaitGroup wg;
  // first has its own WaitGroup, so wg counts only the second server.
  Running first([](Request&, Response&) {});
  ASSERT_NE(first.port, 0);
  CaptureLog log;
  // This binds the port first already holds. StartServer still adds one to wg, and WaitListening
  // reports 0 once it gives up.
  auto second = StartServer(wg, "127.0.0.1", first.port, [](Request&, Response&) {});
  EXPECT_EQ(wg.Count(), 1);
  EXPECT_EQ(second->WaitListening(300ms), 0);
  // Wait for the serving thread's records.
  for (int i = 0; i < 500 && !Find(log.Json(), "http server stopped"); ++i) std::this_thread::sleep_for(5ms);
  auto recs = log.Json();
  auto* unexpected = Find(recs, "http server stopped unexpectedly");
  ASSERT_NE(unexpected, nullptr);
  EXPECT_EQ((*unexpected)["level"], "error");
  // The failed listen is logged at error level, before the plain "http server stopped" record.
  EXPECT_THAT((*unexpected)["error"].get<std::string>(), ::testing::HasSubstr("listen tcp 127.0.0.1:"));
  ASSERT_NE(Find(recs, "http server stopped"), nullptr);
  // The counter is held until Shutdown, even though serving has already ended.
  EXPECT_EQ(wg.Count(), 1);
  second->Shutdown();
  EXPECT_EQ(wg.Count(), 0);
  EXPECT_THAT(Messages(log), Contains("http server shutdown complete"));
}

TEST(ServerTest, ShutdownWithoutRequestsLogsInOrder) {
  util::WaitGroup wg;
  CaptureLog log;
  auto s = StartServer(wg, "127.0.0.1", 0, [](Request&, Response&) {});
  ASSERT_NE(s->WaitListening(5s), 0);
  s->Shutdown();
  s->Shutdown();  // a second call does nothing
  EXPECT_EQ(wg.Count(), 0);
  auto recs = log.Json();
  std::vector<std::string> msgs = Messages(log);
  // A clean shutdown writes exactly these three records in this order. The "stopped" record is at
  // info level, carries "http: Server closed" and has no "service" field.
  EXPECT_EQ(msgs, (std::vector<std::string>{"HTTP interface starting on 127.0.0.1:0", "http server stopped",
                                            "http server shutdown complete"}));
  auto* stopped = Find(recs, "http server stopped");
  EXPECT_EQ((*stopped)["error"], "http: Server closed");
  EXPECT_EQ((*stopped)["level"], "info");
  EXPECT_FALSE(stopped->contains("service"));
  // After shutdown, WaitListening returns 0 without waiting for the server.
  EXPECT_EQ(s->WaitListening(10ms), 0);
}

TEST(ServerTest, ShutdownRightAfterStartDoesNotHang) {
  util::WaitGroup wg;
  for (int i = 0; i < 20; ++i) {
    auto s = StartServer(wg, "127.0.0.1", 0, [](Request&, Response&) {});
    // Shutdown is called before WaitListening. Twenty rounds check that it neither hangs nor
    // leaves the counter raised.
    s->Shutdown();
  }
  EXPECT_EQ(wg.Count(), 0);
}

TEST(ServerTest, RunningRequestFinishesDuringShutdown) {
  util::WaitGroup wg;
  std::latch entered(1);
  std::atomic<bool> release{false};
  auto s = StartServer(wg, "127.0.0.1", 0, [&](Request&, Response& res) {
    entered.count_down();
    while (!release) std::this_thread::sleep_for(1ms);
    res.body = "done";
  });
  int port = s->WaitListening(5s);
  auto reply = std::async(std::launch::async, [port] {
    httplib::Client c("127.0.0.1", port);
    auto r = c.Get("/slow");
    return r ? r->body : std::string("no answer");
  });
  entered.wait();
  // Shutdown runs on its own thread because it waits for the in-flight request. The 50 ms sleep
  // gives it time to close the listener.
  auto stopper = std::async(std::launch::async, [&] { s->Shutdown(); });
  std::this_thread::sleep_for(50ms);
  // A new connection is refused while the running request still finishes.
  httplib::Client late("127.0.0.1", port);
  late.set_connection_timeout(1s);
  EXPECT_FALSE(late.Get("/late"));
  release = true;
  EXPECT_EQ(reply.get(), "done");
  stopper.get();
  EXPECT_EQ(wg.Count(), 0);
}

TEST(ServerTest, ShutdownRaisesTheStopTokenOfABlockedHandler) {
  util::WaitGroup wg;
  CaptureLog log;
  std::latch entered(1);
  std::atomic<bool> saw_stop{false};
  ServerOptions o;
  // The handler blocks on a queue that stays full. Shutdown must raise its stop token early enough
  // that the handler answers 503 and no deadline error is logged.
  o.shutdown_timeout = 400ms;
  o.cancel_margin = 200ms;
  util::BoundedQueue<int> full(1);
  full.Push(0);  // nobody reads it any more, as after the streams have stopped
  auto s = StartServer(wg, "127.0.0.1", 0, [&](Request& req, Response& res) {
    entered.count_down();
    // Push gives up with false when the token is raised, and saw_stop records that this happened
    // for that reason.
    bool pushed = full.Push(1, req.stop);
    saw_stop = !pushed && req.stop.stop_requested();
    res.status = pushed ? 200 : 503;
  }, o);
  int port = s->WaitListening(5s);
  auto reply = std::async(std::launch::async, [port] {
    httplib::Client c("127.0.0.1", port);
    auto r = c.Put("/blocked", "x", "text/plain");
    return r ? r->status : -1;
  });
  entered.wait();
  s->Shutdown();
  EXPECT_TRUE(saw_stop.load());
  EXPECT_EQ(reply.get(), 503);
  EXPECT_EQ(wg.Count(), 0);
  EXPECT_THAT(Messages(log), Contains("http server shutdown complete"));
  EXPECT_THAT(Messages(log), ::testing::Not(Contains("http server shutdown error: context deadline exceeded")));
}

TEST(ServerTest, ShutdownGivesUpOnAHandlerThatIgnoresTheStopToken) {
  util::WaitGroup wg;
  CaptureLog log;
  std::latch entered(1);
  // These flags are shared pointers captured by value, so the abandoned handler can still use them
  // after Shutdown has returned.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  ServerOptions o;
  o.shutdown_timeout = 300ms;
  o.cancel_margin = 100ms;
  auto s = StartServer(wg, "127.0.0.1", 0, [&entered, release, finished](Request&, Response&) {
    entered.count_down();
    while (!*release) std::this_thread::sleep_for(1ms);
    *finished = true;
  }, o);
  int port = s->WaitListening(5s);
  auto reply = std::async(std::launch::async, [port] {
    httplib::Client c("127.0.0.1", port);
    auto r = c.Get("/stuck");
    return r ? r->status : -1;
  });
  entered.wait();
  // The handler ignores its token. Shutdown gives up after the timeout, logs the deadline error,
  // still reports completion and releases the counter.
  s->Shutdown();
  EXPECT_EQ(wg.Count(), 0);
  EXPECT_FALSE(finished->load());
  auto msgs = Messages(log);
  EXPECT_THAT(msgs, Contains("http server shutdown error: context deadline exceeded"));
  EXPECT_THAT(msgs, Contains("http server shutdown complete"));
  s.reset();  // the handle goes; the serving thread keeps what it uses alive
  *release = true;
  // The abandoned handler still finishes after release and its client receives 200.
  EXPECT_EQ(reply.get(), 200);
  for (int i = 0; i < 1000 && !finished->load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(finished->load());
  // The abandoned serving thread no longer logs.
  std::this_thread::sleep_for(50ms);
  EXPECT_THAT(Messages(log), ::testing::Not(Contains("http server stopped")));
}

}  // namespace
}  // namespace quarion::async
