// The speed input of FLIRT trains. The train's TCMS offers its speed over SNMP as two variables of
// "STADLER-IM-MIB": im0vstValid (INTEGER, 1 = valid) and im0vstSpeed (OCTET STRING holding a
// decimal number). Start subscribes both to an SNMP poll loop (one GET a second, a pause after a
// failed connection) and, for every valid speed, puts a SpeedOverGroundMeasurement on the speed
// queue, sets the chain-monitoring gauge "SpeedOverGround"/"Total" and PUTs the speed to the IT
// platform (IT_SPEEDOVERGROUND_URL, or the IT host with "/v1/rollingstockspeedoverground").
// A second task, the derived near stop, reads the speed queue.
//
// Ownership and threads: Start returns the FlirtTCMSClient that owns the speed queue and both
// tasks. The poll task runs the subscription's action (queue, gauge, PUT) and so is held up by a
// full queue or a slow IT platform. The poll task ends by itself only when its loop cannot start
// (MIB module not loadable, a name missing); otherwise both tasks run until the owner is destroyed,
// which requests a stop and joins them. A stop request ends a pause or a queue wait at once; a GET
// or a PUT under way is finished first (at most the SNMP time-outs, 2.85 s, and the HTTP
// time-out, 1 s).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "easysnmp/easysnmp.h"
#include "hal/flirttcmsclient/speed.h"
#include "logging/log_deduplicator.h"
#include "util/clock.h"

namespace quarion::hal::flirttcmsclient {

inline constexpr const char* kValidSymbol = "STADLER-IM-MIB::im0vstValid";
inline constexpr const char* kSpeedSymbol = "STADLER-IM-MIB::im0vstSpeed";

// Runs the reader of the speed queue on its own task.
using DerivedNearStopTask =
    std::function<void(std::stop_token stop, const std::string& rolling_stock_number, SpeedQueue& speeds)>;

// The service uses the defaults; tests point the client at their own agent and MIB directory.
struct Options {
  std::string mib_directory = easysnmp::kDefaultMIBDirectory;
  std::chrono::milliseconds interval{std::chrono::seconds(1)};
  std::chrono::milliseconds failure_pause{std::chrono::seconds(10)};
  // Changes the TCMS client settings after InitStadlerFlirtSNMPClient (tests: port, time-out).
  std::function<void(easysnmp::ClientSettings&)> adjust_client;
  // The reader of the speed queue; empty: RunDerivedNearStopTask.
  DerivedNearStopTask derived_near_stop;
  const util::Clock* clock = nullptr;  // time of measurement and of the IT body; null: system clock
};

class FlirtTCMSClient {
 public:
  FlirtTCMSClient() = default;
  FlirtTCMSClient(const FlirtTCMSClient&) = delete;
  FlirtTCMSClient& operator=(const FlirtTCMSClient&) = delete;
  ~FlirtTCMSClient() { Stop(); }

  // Requests a stop of both tasks and waits for them.
  void Stop();
  // True once the poll task has ended (its loop could not start, or after Stop).
  bool PollingEnded() const { return polling_ended_.load(); }
  // The error with which the poll loop could not start; none while it runs.
  util::Error PollError() const;

 private:
  friend std::unique_ptr<FlirtTCMSClient> Start(Options options);
  SpeedQueue speeds_{kSpeedQueueCapacity};
  std::atomic<bool> polling_ended_{false};
  mutable std::mutex mu_;   // guards poll_error_
  util::Error poll_error_;
  std::jthread derived_;
  std::jthread poll_;
};

// Reads the rolling-stock number (unset HUVA_RSU_NR ends the process), logs "Starting FLIRT TCMS
// client. Connecting to host [<target>]." and starts the derived near-stop task and the poll task.
// Returns at once.
std::unique_ptr<FlirtTCMSClient> Start(Options options = {});

// Subscribes im0vstValid and im0vstSpeed (in this order) to `easy` with the action that checks the
// validity flag, reads the speed and, for a valid one, pushes it on `speeds` (waiting while the
// queue is full, unless `stop` is requested), sets the gauge and PUTs it to the IT platform. The
// IT send function is made here, once.
void SubscribeToSpeedValues(easysnmp::EasySNMP& easy, const std::string& rolling_stock_number, SpeedQueue& speeds,
                            std::stop_token stop, const util::Clock& clock);

}  // namespace quarion::hal::flirttcmsclient
