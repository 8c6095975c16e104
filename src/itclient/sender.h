// Send functions of the IT platform: one call sends one JSON body to a fixed URL, logs the
// outcome through a log deduplicator (a failure at error level, its repeats at warning; the
// first success, and the first after failures, at info as "Resumed delivery of <signal> to IT")
// and returns an error when the IT platform did not take the body. A final status from 200 to
// 399 is success; any other status, a transport failure or a time-out is
// "failed to <method> <signal> to IT: <cause>". The exchange is timed into chain monitoring under
// "ITRestClient" (successes only).
//
// A send function may be called from several threads; it shares only its HTTP client and its
// deduplicator, which guard themselves. The URL's user and password never reach a log.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "itclient/http_client.h"
#include "itclient/url.h"
#include "logging/log_deduplicator.h"
#include "logging/logging.h"
#include "util/error.h"
#include "util/result.h"

namespace quarion::itclient {

// Sends one body; `signal_type` names the data in the log texts ("GNSSData", "SpeedOverGround",
// "NearStop"). Returns no error on success.
using HTTPSendFunction = std::function<util::Error(const nlohmann::ordered_json& body, const std::string& signal_type)>;

// A send function over the caller's client (whose time-out bounds each request). The logger gets
// the field "itURL" (the URL without user and password). Fails without a deduplicator or client.
util::Result<HTTPSendFunction> NewHTTPSender(std::shared_ptr<const HTTPClient> client, const URL& url,
                                             const std::string& method, const logging::Entry& logger,
                                             std::shared_ptr<logging::LogDeduplicator> ld);

// A PUT sender to the URL of GetITURLFromEnv(url_env_var, endpoint), with an HTTP client of its
// own (time-out 1 s). When the URL cannot be built the error is returned, nothing is logged, and
// the caller has no REST target.
util::Result<HTTPSendFunction> NewHTTPPUTSender(const std::string& url_env_var, const std::string& endpoint,
                                                const logging::Entry& logger,
                                                std::shared_ptr<logging::LogDeduplicator> ld);

// The deduplicator specs of the send functions.
const logging::DupliSpec& FailDupliSpec();
const logging::DupliSpec& SuccessDupliSpec();

}  // namespace quarion::itclient
