// CORS middleware: lets browsers on allowed origins call a route group. A preflight request
// (OPTIONS with "Access-Control-Request-Method") is answered here with 200 and never passed on;
// every other request gets its CORS response headers and goes on. Origins, methods and request
// headers outside the allowed sets get no CORS headers (the browser then refuses the call).
// No credentials, no exposed headers, no maximum age.
//
// The middleware is immutable once made; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "async/http.h"

namespace quarion::api {

struct CorsOptions {
  // "*" allows every origin; otherwise exact origins ("https://host:port"), compared without
  // regard to case. An empty list allows no cross-origin call.
  std::vector<std::string> allowed_origins{"*"};
  std::vector<std::string> allowed_methods{"PUT", "POST"};
  std::vector<std::string> allowed_headers{"Origin", "Accept", "Content-Type"};
};

async::Middleware Cors(CorsOptions options);

}  // namespace quarion::api
