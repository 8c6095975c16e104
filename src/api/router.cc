/*
 * Builds the service's HTTP router: the health router named kServiceName and, only when a DIO2
 * handler is given, a route group. That group sends PUT, POST and OPTIONS on the
 * state-determination path to the handler, through CORS and, when it could be made, the metrics
 * middleware.
 */
#include "api/router.h"

#include "chainmonitoring/chain_monitoring.h"
#include "httpmetrics/middleware.h"
#include "httpmetrics/qvd.h"

namespace quarion::api {

util::Result<std::shared_ptr<health::Router>> NewRouter(std::shared_ptr<async::HttpHandler> dio2,
                                                        const RouterOptions& options) {
  auto router = health::NewRouter(kServiceName);
  if (!router.ok()) return router.error();

  CorsOptions cors;
  cors.allowed_origins = options.cors_allowed_origins;
  async::Middleware cors_mw = Cors(cors);

  // Cannot fail with the registry and this title; without it the routes are served untimed.
  auto metrics = httpmetrics::NewMiddleware(chainmonitoring::Get(),
                                            httpmetrics::qvd::GetName(httpmetrics::qvd::Prefix::kFromRS, {"DIO2"}));

  if (!dio2) return router;

  auto group = health::NewRouteGroup();
  group->WithMiddleware({cors_mw});
  if (metrics.ok()) group->WithMiddleware({(*metrics)->HandlerProvider("")});
  // OPTIONS is routed so that preflights reach the group's CORS middleware, which answers them.
  for (const char* method : {"PUT", "POST", "OPTIONS"}) {
    group->WithHandler(kStateDeterminationPath, method, kStateDeterminationRouteName, dio2);
  }
  if (util::Error err = (*router)->RegisterGroup(group)) return err;
  if (metrics.ok()) (void)(*metrics)->ObservePath(kStateDeterminationPath);
  return router;
}

}  // namespace quarion::api
