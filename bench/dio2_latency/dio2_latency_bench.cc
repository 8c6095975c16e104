// Measures how long a door event takes from the moment the DIO2 device has its answer to the
// moment an AMQP subscriber holds the Doorslocked message, wired as the start-up wires it:
// API router and HTTP server, DIO2 receiver, queue, doors-locked stream, AMQP connection, test
// broker. Prints the median and the 99th percentile over N events (default 200).
//   dio2_latency_bench [N]
#include <proton/message.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/router.h"
#include "async/server.h"
#include "broker_process.h"
#include "hal/dio2/handler.h"
#include "itclient/http_client.h"
#include "rollingstock/rollingstock.h"
#include "streams/doorslocked/doorslocked_flow.h"
#include "ztamqp/amqp_connection.h"

using namespace quarion;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  // The event count comes from the first argument, 200 when none is given; each event is one PUT
  // and one awaited message.
  int events = argc > 1 ? std::atoi(argv[1]) : 200;
  // The process environment gets rolling stock number 2401, the same number every PUT body carries
  // in its header.
  setenv("HUVA_RSU_NR", "2401", 1);
  logging::SetLevelForTesting(logging::Level::kError, false);

  auto broker = testpeers::BrokerProcess::Start({});
  if (!broker) return std::fprintf(stderr, "cannot start the test broker\n"), 1;
  // The subscriber starts before any PUT, so it is already listening when the first Doorslocked
  // message is published.
  const std::string address = "pubsub/huva/onrsu/orv/dorvi1/doorslocked";
  auto subscriber = testpeers::Subscriber::Start(broker->url(), address);
  if (!subscriber) return std::fprintf(stderr, "cannot subscribe\n"), 1;

  // One stop source cancels both the AMQP connection and the doors-locked flow, so the
  // request_stop at the end ends them together.
  std::stop_source cancel;
  util::WaitGroup tasks;
  ztamqp::Config amqp_config;
  amqp_config.url = broker->url();
  amqp_config.identifier = "quarion-latency";
  auto amqp = ztamqp::NewAMQPConnection(cancel.get_token(), tasks, amqp_config);
  if (!amqp.ok()) return std::fprintf(stderr, "%s\n", amqp.error().Text().c_str()), 1;

  // The DIO2 handler is given both queues, but only `doors` has a reader here, the flow started
  // just below; each queue holds at most 100 measurements.
  util::BoundedQueue<doorslocked::Measurement> doors(100);
  util::BoundedQueue<nearstop::Measurement> nearstop(100);
  std::shared_ptr<ztamqp::Connection> connection = *amqp;
  std::jthread doors_task([&] { doorslocked::DoorsLockedFlow(cancel.get_token(), {}, doors, nullptr, connection); });
  auto router = api::NewRouter(dio2::NewDIO2Handler(doors, nearstop));
  if (!router.ok()) return std::fprintf(stderr, "%s\n", router.error().Text().c_str()), 1;
  auto server = async::StartServer(tasks, "127.0.0.1", 0, (*router)->AsHandler());
  // Port 0 leaves the choice of a free port to the system; WaitListening waits up to 10 s and
  // returns the port actually bound, which the URL below needs.
  int port = server->WaitListening(10s);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/statedetermination";
  itclient::HTTPClient http(5s);

  std::vector<double> millis;
  for (int i = 0; i < events; ++i) {
    // Alternate the value: only a change is an event.
    nlohmann::json body = {
        {"header",
         {{"messageCreation", "2023-11-10T09:50:31Z"}, {"messageType", "StateDeterminations"},
          {"rollingStockNumber", "2401"}, {"sequenceNumber", i}}},
        {"StateDeterminations",
         {{{"name", "DIO0"}, {"source", "DIO2"}, {"stateTime", "2023-11-10T09:50:30Z"},
           {"validity", "1"}, {"value", i % 2 == 0 ? "0" : "1"}}}},
    };
    auto resp = http.Do("PUT", url, {{"Content-Type", "application/json"}}, body.dump());
    // The clock starts only once the PUT is answered, so the HTTP round trip is outside the
    // figure; what is timed is the path from the answered handler to the subscriber.
    auto answered = Clock::now();
    if (!resp.ok() || resp->status != 200) return std::fprintf(stderr, "PUT %d failed\n", i), 1;
    auto msg = subscriber->Next(10s);
    if (!msg) return std::fprintf(stderr, "event %d never arrived\n", i), 1;
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - answered).count());
  }
  std::sort(millis.begin(), millis.end());
  // Picks by truncated rank in the sorted list: with 200 events, 0.5 gives index floor(0.5 × 199)
  // = 99 and 0.99 gives floor(197.01) = 197.
  auto at = [&](double q) { return millis[static_cast<size_t>(q * static_cast<double>(millis.size() - 1))]; };
  std::printf("door events: %d, PUT answered -> message at subscriber: median %.2f ms, p99 %.2f ms, max %.2f ms\n",
              events, at(0.5), at(0.99), millis.back());

  // Shutdown runs in this order: cancel the shared token, stop the HTTP server, wait up to 10 s
  // for the tasks, and only then close the AMQP connection the flow was publishing on.
  cancel.request_stop();
  server->Shutdown();
  tasks.WaitFor(10s);
  connection->Close();
  return 0;
}
