// HTTPClient: the HTTP client of the REST senders, over libcurl. It speaks only http and https,
// never follows a redirect (a 3xx is handed back as it is), sends no "Expect: 100-continue", and
// bounds each exchange (connect, send, answer) by one total time-out. The response body is read
// and discarded; the caller gets the status and the transfer's timing. libcurl itself is loaded
// on the first request (see curl_library.h): a client that never sends costs no more than its
// own fields.
//
// Thread-safe: each request runs on an easy handle of its own, taken from a pool that keeps
// connections for reuse. The client must outlive the requests running on it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/clock.h"
#include "util/duration.h"
#include "util/result.h"

namespace quarion::itclient {

struct CurlLibrary;

// Where the time of one exchange went, from libcurl's timing information. Offsets count from
// `start`; an offset of zero means the step did not take place (a reused connection has no
// name resolution and no connecting).
struct TransferTiming {
  util::TimePoint start{};
  util::Duration name_lookup{0};   // name resolved
  util::Duration connect{0};       // connection established
  util::Duration pretransfer{0};   // connection ready for the request
  util::Duration total{0};         // exchange finished
  bool new_connection = false;
};

struct HTTPResponse {
  int status = 0;
  std::string status_text;  // "404 Not Found": code and reason
  TransferTiming timing;
};

class HTTPClient {
 public:
  // `timeout` bounds each whole exchange.
  explicit HTTPClient(util::Duration timeout, const util::Clock& clock = util::SystemClock());
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Sends one request. A transport failure (refused, time-out, bad URL, a scheme other than http
  // or https) is returned as an error whose text is libcurl's description, as is a libcurl that
  // cannot be loaded; any status is a response.
  util::Result<HTTPResponse> Do(const std::string& method, const std::string& url,
                                const std::vector<std::pair<std::string, std::string>>& headers,
                                const std::string& body) const;

  util::Duration timeout() const { return timeout_; }

 private:
  void* TakeHandle(const CurlLibrary& curl) const;
  void ReturnHandle(const CurlLibrary& curl, void* h) const;

  const util::Duration timeout_;
  const util::Clock& clock_;
  mutable std::mutex mu_;             // guards idle_
  mutable std::vector<void*> idle_;  // CURL* handles ready for reuse
};

}  // namespace quarion::itclient
