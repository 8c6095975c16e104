/*
 * Derives a near-stop state from each TCMS speed value and PUTs it as a state determination.
 * ProcessSpeedMeasurementsForDerivedNearstop builds the PUT sender and hands it to
 * RunDerivedNearstop. That loop pops speeds until Pop with the stop token yields nothing, logs
 * each derived state and sends one body per value. If the sender cannot be built, the put function
 * stays empty and values are only logged.
 */
#include "streams/nearstop/derived_nearstop.h"

#include <charconv>
#include <cmath>

#include "datetimeutil/rfc3339.h"
#include "itclient/sender.h"
#include "streams/nearstop/flow.h"

namespace quarion::nearstop {

namespace {

// The shortest text that reads back as the same number ("5", "5.01", "NaN").
std::string FormatSpeed(double v) {
  // NaN and infinities get fixed texts before to_chars.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // to_chars without a format gives the shortest round-trip form: 5.0 gives "5", 5.01 gives
  // "5.01".
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  return std::string(buf, res.ptr);
}

}  // namespace

const char* DeriveNearStop(double speed) {
  // A comparison with NaN is false, so a speed that is not a number gives "Rolling".
  return speed <= kNearStopSpeed ? "Stopped" : "Rolling";
}

nlohmann::ordered_json StateDeterminationMessage(const std::string& rolling_stock_number,
                                                 const SpeedOverGroundMeasurement& speed,
                                                 const util::Clock& clock) {
  nlohmann::ordered_json header;
  header["rollingStockNumber"] = rolling_stock_number;
  // The clock's now, while stateTime below is the speed's own time, so the two can differ.
  header["timeOfGeneration"] = datetimeutil::RFC3339Time{clock.Now()}.RFC3339String();
  nlohmann::ordered_json value;
  value["source"] = "TCMS";
  value["stateTime"] = datetimeutil::RFC3339Time{speed.TimeOfMeasurement}.RFC3339String();
  value["name"] = "NearStop";
  value["value"] = DeriveNearStop(speed.Speed);
  value["validity"] = true;
  nlohmann::ordered_json body;
  body["QVD-Header"] = std::move(header);
  // StateDeterminationValues is always an array of one element.
  body["StateDeterminationValues"] = nlohmann::ordered_json::array({std::move(value)});
  return body;
}

namespace {
// Every log line of this task carries sensor=speedoverground.
logging::Entry DerivedLogger() { return PackageLogger().WithField("sensor", "speedoverground"); }
}  // namespace

void ProcessSpeedMeasurementsForDerivedNearstop(const std::string& rolling_stock_number,
                                                util::BoundedQueue<SpeedOverGroundMeasurement>& speeds,
                                                std::stop_token stop) {
  // This task's own deduplicator, shared with no other task.
  auto dedup = std::make_shared<logging::LogDeduplicator>();
  auto sender = itclient::NewHTTPPUTSender("IT_STATEDETERMINATION_URL", "/v1/statedetermination",
                                           DerivedLogger(), dedup);
  PutFunction put;
  // On failure put stays empty, and the error itself is not logged here.
  if (sender.ok()) put = *sender;
  RunDerivedNearstop(stop, speeds, rolling_stock_number, put);
}

void RunDerivedNearstop(std::stop_token stop, util::BoundedQueue<SpeedOverGroundMeasurement>& speeds,
                        const std::string& rolling_stock_number, const PutFunction& put,
                        const util::Clock& clock) {
  const logging::Entry logger = DerivedLogger();
  logger.Info("derivednearstop.ProcessSpeedMeasurements started");
  while (true) {
    // Blocks until a value arrives; no value means the wait ended on stop, so the task returns.
    std::optional<SpeedOverGroundMeasurement> s = speeds.Pop(stop);
    if (!s) return;
    const char* state = DeriveNearStop(s->Speed);
    // Logged for every value, whether or not a sender exists.
    logger.Debugf("derivednearstop.ProcessSpeedMeasurements received speed: {%s %s}. Derived "
                  "NearStop: %s",
                  FormatSpeed(s->Speed).c_str(),
                  datetimeutil::RFC3339Time{s->TimeOfMeasurement}.RFC3339String().c_str(), state);
    if (put) {
      // The sender logs and counts its own failures; the next value is handled as usual.
      (void)put(StateDeterminationMessage(rolling_stock_number, *s, clock), "NearStop");
    }
  }
}

}  // namespace quarion::nearstop
