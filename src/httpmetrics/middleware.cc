/*
 * Builds the server-side metrics middleware and the chain-monitoring recorder behind it.
 * MetricsMiddleware wraps the next handler in a closure that times the handler and reports method
 * and status to the configured recorder. Middleware::New checks the registry and title and creates
 * one shared ChainMonitoringRecorder. HandlerProvider passes that recorder and the title to a
 * fresh MetricsMiddleware for each handler id. The recorder maps each handler id to a registered
 * path pattern before writing, so requests whose id matches no added pattern are never recorded.
 */
#include "httpmetrics/middleware.h"

#include <chrono>

#include "httpmetrics/titles.h"

namespace quarion::httpmetrics {

async::Middleware MetricsMiddleware(MetricsMiddlewareConfig config, std::string handler_id) {
  // The outer lambda moves the config and id in once; the inner one copies them into every handler
  // it wraps, so each route holds its own reference to the shared recorder.
  return [config = std::move(config), handler_id = std::move(handler_id)](async::Handler next) -> async::Handler {
    return [config, handler_id, next = std::move(next)](async::Request& req, async::Response& res) {
      // An empty handler id falls back to the raw request path, which must then match a registered
      // pattern for the sample to be kept.
      HTTPProperties hp{config.service, handler_id.empty() ? req.path : handler_id};
      if (!config.disable_measure_inflight) config.recorder->AddInflightRequests(hp, 1);
      const auto start = std::chrono::steady_clock::now();
      next(req, res);
      // The steady clock is monotonic, so wall-clock changes do not distort the measurement; only
      // the inner handler's run is timed.
      const util::Duration took = std::chrono::steady_clock::now() - start;
      if (!config.disable_measure_inflight) config.recorder->AddInflightRequests(hp, -1);
      // Status 404 becomes "4xx" when grouping and "404" when not.
      std::string code = config.group_status_codes ? std::to_string(res.status / 100) + "xx" : std::to_string(res.status);
      HTTPReqProperties props{hp.service, hp.id, req.method, code};
      config.recorder->ObserveHTTPRequestDuration(props, took);
      if (!config.disable_measure_size) {
        config.recorder->ObserveHTTPResponseSize(props, static_cast<int64_t>(res.body.size()));
      }
    };
  };
}

void ChainMonitoringRecorder::ObserveHTTPRequestDuration(const HTTPReqProperties& props, util::Duration duration) {
  // A handler id that matches no pattern drops the sample without reporting the matcher's error.
  auto pattern = pm_.GetMatch(props.id);
  if (!pattern.ok()) return;
  // For example, service "FromRS_DIO2", pattern "/v1/statedetermination", method PUT and class 2xx
  // give FromRS_DIO2_v1_statedetermination_PUT_2xx.
  RecordDuration(*cm_, JoinTitle({props.service, PatternTitlePart(*pattern), props.method, props.code}), duration);
}

util::Result<std::shared_ptr<Middleware>> Middleware::New(std::shared_ptr<chainmonitoring::ChainMonitoring> cm,
                                                          const std::string& title) {
  if (!cm) return util::Error::New("invalid cm instance, must not be nil");
  if (util::Error err = ValidateTitle(title)) return err;
  // One recorder, and so one pattern list, serves every handler this Middleware provides.
  auto recorder = std::make_shared<ChainMonitoringRecorder>(std::move(cm));
  return std::shared_ptr<Middleware>(new Middleware(std::move(recorder), title));
}

async::Middleware Middleware::HandlerProvider(const std::string& handler_id) const {
  // Only recorder and service are set, so the defaults apply: grouped status codes, and no size or
  // in-flight reports.
  MetricsMiddlewareConfig config;
  config.recorder = recorder_;
  config.service = title_;
  return MetricsMiddleware(std::move(config), handler_id);
}

}  // namespace quarion::httpmetrics
