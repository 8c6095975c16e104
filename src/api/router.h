// The service's API router: the health router for the service "quarion" (paths "/infoz",
// "/livez", "/readyz") and, when the DIO2 receiver runs, its route group on
// "/v1/statedetermination" (PUT, POST and OPTIONS, route name "deviceStatus") behind CORS and the
// metrics middleware that times each request into the histogram
// FromRS_DIO2_v1_statedetermination_<method>_<status class> of chain monitoring.
//
// Built once at start-up, then served concurrently (see health::Router).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/cors.h"
#include "async/http.h"
#include "health/router.h"
#include "util/result.h"

namespace quarion::api {

inline constexpr const char* kServiceName = "quarion";
inline constexpr const char* kStateDeterminationPath = "/v1/statedetermination";
inline constexpr const char* kStateDeterminationRouteName = "deviceStatus";

struct RouterOptions {
  // Origins allowed by CORS (the setting api.cors_allowed_origins); "*" allows every origin.
  std::vector<std::string> cors_allowed_origins{"*"};
};

// The router; `dio2` is the DIO2 receiver, or null when it is disabled (then there is no
// state-determination route). `dio2` is called from many request threads at once and must watch
// the request's stop token wherever it may block. Errors of the health router or of mounting
// the group are returned, without router.
util::Result<std::shared_ptr<health::Router>> NewRouter(std::shared_ptr<async::HttpHandler> dio2,
                                                        const RouterOptions& options = {});

}  // namespace quarion::api
