#include "app/service.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "api/router.h"
#include "app/command_line.h"
#include "async/server.h"
#include "chainmonitoring/chain_monitoring.h"
#include "config/config.h"
#include "emsclient/ems_client.h"
#include "hal/ccutcpclient/ccu_client.h"
#include "hal/dio2/handler.h"
#include "hal/flirttcmsclient/flirt_tcms_client.h"
#include "itclient/http_client.h"
#include "streams/gnss/gnss_flow.h"
#include "pipeline/splitter.h"
#include "streams/doorslocked/doorslocked_flow.h"
#include "streams/nearstop/nearstop_flow.h"
#include "logging/logging.h"
#include "rollingstock/rollingstock.h"
#include "util/bounded_queue.h"
#include "util/wait_group.h"
#include "ztamqp/amqp_connection.h"
#include "ztamqp/config.h"

#ifndef QUARION_VERSION_TEXT
#define QUARION_VERSION_TEXT "'0.0.0_00000000000000'"
#endif
#ifndef QUARION_BUILD_DATE_TEXT
#define QUARION_BUILD_DATE_TEXT "'00000000'"
#endif

namespace quarion::app {

namespace {

// Ends the process without running destructors: tasks that are not waited for (streams, input
// adapters) may still be running and must not see their objects torn down.
[[noreturn]] void EndProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// Stop signals reach the service through a queue of capacity 1; a signal that arrives while the
// queue is full is dropped, so a second SIGTERM never interrupts the shutdown.
util::BoundedQueue<int>& SignalQueue() {
  static auto* queue = new util::BoundedQueue<int>(1);  // lives until the process ends
  return *queue;
}

// Closing the EMS adapter waits for the EMS server's replies, which a stalled server never sends
// (each request may wait a minute); the shutdown gives the close this long.
constexpr std::chrono::seconds kEmsCloseLimit{5};

// Runs `close` on a thread of its own and waits for it at most `limit`: its error, or one saying
// that it did not end in time. A close that overruns is left to end with the process (shutdown
// goes on and ends it soon); its thread holds, through `close`, everything it uses.
util::Error CloseWithin(std::chrono::seconds limit, std::function<util::Error()> close) {
  auto outcome = std::make_shared<std::promise<util::Error>>();
  std::future<util::Error> done = outcome->get_future();
  std::thread([outcome, close = std::move(close)] { outcome->set_value(close()); }).detach();
  if (done.wait_for(limit) != std::future_status::ready) {
    return util::Error::New("closing did not end within " + std::to_string(limit.count()) + "s");
  }
  return done.get();
}

void SubscribeStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked here, before any task starts, so every thread inherits the mask and only the
  // watcher below receives them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) SignalQueue().TryPush(sig);
    }
  }).detach();  // touches only the process-lifetime queue
}

}  // namespace

int Run(int argc, char** argv) {
  // 1. Configuration (reads HUVA_RSU_TYPE first; fatal when unset).
  auto loaded = config::Load();
  if (!loaded.ok()) logging::Entry().WithError(loaded.error()).Fatal("Cannot load configuration.");
  config::Config cfg = std::move(loaded).value();

  // 2. Logging with the service's own identity.
  cfg.logging.service = "quarion";
  cfg.logging.team = "orv";
  logging::Entry log = logging::InitWithConfig(cfg.logging);
  log.Infof("Starting ORV QLX Quarion service. Version: %s. Build date: %s.", QUARION_VERSION_TEXT,
            QUARION_BUILD_DATE_TEXT);

  // 3. Command line.
  std::string program = argc > 0 ? argv[0] : "quarion";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  CommandLine cl = ParseCommandLine(args);
  if (cl.outcome == CommandLine::Outcome::kHelp) {
    std::fputs(UsageText(program).c_str(), stderr);
    EndProcess(0);
  }
  if (cl.outcome == CommandLine::Outcome::kError) {
    std::fprintf(stderr, "%s\n%s", cl.message.c_str(), UsageText(program).c_str());
    EndProcess(2);
  }

  // 4. Stop signals, the cancellation signal and the completion counter.
  SubscribeStopSignals();
  std::stop_source cancel;
  util::WaitGroup running;
  std::vector<std::function<void()>> shutdown_actions;  // run last registered first
  std::function<void()> server_shutdown = [] {};

  // 5. Identity.
  log.Infof("Rolling stock type: %s", rollingstock::GetRollingStockRSUType().c_str());
  if (rollingstock::GetRollingStockNumber().empty()) {
    log.Fatal("HUVA_RSU_NR environment variable is not set. Cannot start any client.");
  }

  // 6. Chain monitoring; dropping it is the last shutdown action.
  chainmonitoring::SetLogger(log.WithField("package", "chainmonitoring"));
  cfg.metrics.service = "quarion";
  auto monitoring = chainmonitoring::Get();
  if (util::Error err = monitoring->WithConfig(cfg.metrics).Start(cancel.get_token(), running)) {
    log.WithError(err).Warn("Cannot start Chainmonitoring client.");
  }
  shutdown_actions.push_back([monitoring] { monitoring->Destroy(); });

  // 7. AMQP: a first connect that fails is no set-up failure; the reconnection task keeps trying.
  std::shared_ptr<ztamqp::Connection> amqp;
  if (ztamqp::Validate(cfg.hosts.amqp)) {
    log.Warn("Cannot validate AMQP configuration, sending via AMQP disabled.");
  } else {
    auto conn = ztamqp::NewAMQPConnection(cancel.get_token(), running, cfg.hosts.amqp);
    if (!conn.ok()) {
      log.WithError(conn.error()).Info("Cannot setup AMQP connection.");
    } else {
      amqp = *conn;
      log.Info("AMQP connection created.");
      shutdown_actions.push_back([amqp] { amqp->Close(); });
    }
  }

  // 8. The REST HTTP client and the queues the DIO2 receiver feeds. Like every object below they live until the process
  // ends: Run never returns, so the tasks that are not waited for never see them freed.
  auto rest_client = std::make_shared<const itclient::HTTPClient>(std::chrono::seconds(1));
  util::BoundedQueue<doorslocked::Measurement> doors_queue(100);
  util::BoundedQueue<nearstop::Measurement> nearstop_queue(100);

  // 9. The EMS adapter; it connects on its first send.
  std::shared_ptr<emsclient::Client> ems;
  if (auto created = emsclient::NewClient(cfg.hosts.ems); !created.ok()) {
    log.WithError(created.error()).Warn("Cannot create EMS client.");
  } else {
    ems = *created;
    log.Infof("EMS client for %s created.", cfg.hosts.ems.c_str());
    shutdown_actions.push_back([ems, log] {
      if (util::Error err = CloseWithin(kEmsCloseLimit, [ems] { return ems->Close(); })) {
        log.WithError(err).Error("Error disconnecting EMS client.");
      }
    });
  }

  // 10. The doors-locked stream.
  std::jthread doors_task([&] {
    doorslocked::DoorsLockedFlow(cancel.get_token(), cfg.streams.doorslocked, doors_queue, ems, amqp);
  });

  // 11. The near-stop splitter: the GNSS copy only when the GNSS stream runs, because an output
  // without a reader fills up and then blocks the whole DIO2 road.
  util::BoundedQueue<nearstop::Measurement> gnss_nearstop_copy(100);
  util::BoundedQueue<nearstop::Measurement> nearstop_copy(100);
  auto splitter = std::move(pipeline::NewSplitter<nearstop::Measurement>("Nearstop").value());
  util::Error outputs_err = splitter->SetInput(&nearstop_queue);
  if (!outputs_err && cfg.hal.ccu.enabled) outputs_err = splitter->SetOutput(&gnss_nearstop_copy);
  if (!outputs_err) outputs_err = splitter->SetOutput(&nearstop_copy);
  if (outputs_err) log.WithError(outputs_err).Error("Cannot set Nearstop splitter outputs.");
  if (util::Error err = splitter->Start()) {
    log.WithError(err).Error("Cannot start Nearstop splitter.");
  } else {
    shutdown_actions.push_back([&splitter] { splitter->Stop(); });
  }

  // 12. The near-stop stream.
  std::jthread nearstop_task([&] {
    nearstop::NearStopFlow(cancel.get_token(), cfg.streams.nearstop, nearstop_copy, ems, amqp);
  });

  // 13. GNSS input: one CCU client task per antenna and the GNSS stream.
  util::BoundedQueue<streams::gnss::Measurement> gnss_queue(20);
  std::unique_ptr<hal::ccutcpclient::CCUClients> ccu_clients;
  std::jthread gnss_task;
  if (cfg.hal.ccu.enabled) {
    ccu_clients = hal::ccutcpclient::StartCCUClients(cfg.hal.ccu, cfg.masterdata, gnss_queue);
    gnss_task = std::jthread([&] {
      streams::gnss::GNSSFlow(cancel.get_token(), cfg.streams.gnss, cfg.masterdata, gnss_queue,
                              gnss_nearstop_copy, amqp, rest_client);
    });
  } else {
    log.Warn("CCU client is disabled.");
  }

  // 14. FLIRT TCMS speed: the polling task and the derived near-stop task, until the process ends.
  std::unique_ptr<hal::flirttcmsclient::FlirtTCMSClient> tcms;
  if (cfg.hal.flirt_tcms.enabled) {
    tcms = hal::flirttcmsclient::Start();
  } else {
    log.Warn("FLIRT TCMS client is disabled.");
  }

  // 15. The DIO2 receiver.
  std::shared_ptr<async::HttpHandler> dio2_handler;
  if (cfg.hal.dio2.enabled) {
    log.Info("Registering DIO2 HAL HTTP handler for StateDetermination.");
    dio2_handler = dio2::NewDIO2Handler(doors_queue, nearstop_queue);
  } else {
    log.Info("DIO2 HAL HTTP handler for StateDetermination is disabled.");
  }

  // 16. The API router and the HTTP server.
  api::RouterOptions api_options;
  api_options.cors_allowed_origins = cfg.api.cors_allowed_origins;
  auto router = api::NewRouter(dio2_handler, api_options);
  if (!router.ok()) {
    log.WithError(router.error()).Error("Failed to setup API router for HTTP services.");
  } else {
    std::shared_ptr<async::Server> server =
        (*router)->ListenAndServe(running, cfg.api.host, static_cast<int>(cfg.api.port));
    server_shutdown = [server] { server->Shutdown(); };
  }

  // 17. Running until the first stop signal.
  log.Info("ORV QLX Quarion service started.");
  std::stop_source never;
  SignalQueue().Pop(never.get_token());

  // Shutdown.
  cancel.request_stop();
  server_shutdown();
  running.Wait();
  log.Info("ORV QLX Quarion service shutting down.");
  for (auto it = shutdown_actions.rbegin(); it != shutdown_actions.rend(); ++it) (*it)();
  EndProcess(0);
}

}  // namespace quarion::app
