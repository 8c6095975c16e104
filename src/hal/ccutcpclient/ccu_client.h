// The GNSS input of the service. The train's CCU offers the NMEA 0183 stream of each GNSS antenna
// on its own TCP port (GNSS1 on 8006, GNSS2 on 8007 of `hal.ccu.address`). For every antenna of
// this rolling stock (from the master data; both when it names none) one task keeps a connection
// open, cuts the stream into sentences, bundles GGA + RMC (+ GSA) into one GNSS Measurement and
// puts it on the GNSS queue, waiting while the queue is full. A connection that ends (closed by
// the peer, silent for `hal.ccu.timeout`, refused) is counted, logged through the antenna's
// deduplicator and fed to the antenna's circuit breaker; after `hal.ccu.interval` the next one is
// tried, for ever. The breaker counts a connection that delivered at least one measurement as a
// success, every other one as a failure: a dead or mute CCU opens it after six connections, while
// a working CCU whose connection drops now and then is tried again after the pause.
//
// Ownership and threads: StartCCUClients returns the CCUClients that owns the tasks. The tasks
// run until it is destroyed (or Stop is called), which cancels every wait (connect, read, queue,
// pause) and joins them; the GNSS queue must outlive it. Each task uses only its own connection,
// deduplicator, breaker and bundle state; the queue and the loggers are thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "circuitbreaker/circuit_breaker.h"
#include "configs/configs.h"
#include "logging/log_deduplicator.h"
#include "logging/logging.h"
#include "streams/gnss/measurement.h"
#include "util/bounded_queue.h"
#include "util/clock.h"
#include "util/error.h"

namespace quarion::hal::ccutcpclient {

using GNSSQueue = util::BoundedQueue<streams::gnss::Measurement>;

// Counts one on the chain-monitoring rate (title, subtitle).
using RateCounter = std::function<void(const std::string& title, const std::string& subtitle)>;

// The chain-monitoring rates of the process.
RateCounter ChainMonitoringRates();

struct Options {
  int gnss1_port = 8006;
  int gnss2_port = 8007;
  // Where the "nok" counts go; empty: ChainMonitoringRates().
  RateCounter count_rate;
  // The circuit breakers' time source; nullptr: their monotonic clock.
  const util::Clock* breaker_clock = nullptr;
};

// Owns the antenna tasks; destroying it stops and joins them.
class CCUClients {
 public:
  CCUClients() = default;
  CCUClients(const CCUClients&) = delete;
  CCUClients& operator=(const CCUClients&) = delete;
  ~CCUClients() { Stop(); }

  // Cancels every task and waits for it to end.
  void Stop();
  // The antennas whose task was started, in start order.
  const std::vector<std::string>& Antennas() const { return antennas_; }

 private:
  friend std::unique_ptr<CCUClients> StartCCUClients(const configs::ConnectionConfig&, const std::string&,
                                                     GNSSQueue&, Options);
  std::vector<std::string> antennas_;
  std::vector<std::jthread> tasks_;
};

// Reads this train's rolling-stock number and its GPS records from the master data in
// `master_data_dir`, and starts one task per wanted antenna. Returns at once.
std::unique_ptr<CCUClients> StartCCUClients(const configs::ConnectionConfig& config,
                                            const std::string& master_data_dir, GNSSQueue& gnss_stream,
                                            Options options = {});

// The reconnect loop of one antenna; returns only when `stop` is cancelled.
void StartTCPClientLoop(std::stop_token stop, const configs::ConnectionConfig& config, const std::string& antenna,
                        int port, const std::string& rsu, GNSSQueue& gnss_stream, const Options& options);

// One connection: resolve, connect, read and bundle until the connection ends. Always returns an
// error: why it ended (kErrStopped when `stop` was cancelled). When `delivered` is given, it is set
// to the number of measurements this connection put on the queue.
util::Error StartTCPClient(std::stop_token stop, const std::string& ccu_host, int port, const std::string& antenna,
                           const std::string& rsu, util::Duration read_timeout, logging::LogDeduplicator& ld,
                           const logging::Entry& logger, GNSSQueue& gnss_stream, uint64_t* delivered = nullptr);

// Logs a change of an antenna's circuit breaker.
void CircuitBreakerStateChanged(const logging::Entry& logger, const std::string& name, circuitbreaker::State from,
                                circuitbreaker::State to);

// The package logger: field "hal" = "ccu".
const logging::Entry& PackageLogger();

}  // namespace quarion::hal::ccutcpclient
