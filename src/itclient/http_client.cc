/*
 * Runs HTTP requests over libcurl easy handles, reached through the lazily loaded function table.
 * Do loads the library, takes a handle from the idle pool or creates one, then resets and
 * configures it. It performs the exchange and reads the status, reason phrase and timing. It then
 * clears the options that point into its own stack and returns the handle to the pool. The pool is
 * guarded by a mutex and keeps at most four idle handles; extra handles are cleaned up at once,
 * and the destructor cleans up the rest.
 */
#include "itclient/http_client.h"

#include <cctype>
#include <mutex>

#include "itclient/curl_library.h"

namespace quarion::itclient {

namespace {

// When more requests than this run at once, the extra handles are created on demand and freed when
// they come back.
constexpr size_t kMaxIdleHandles = 4;

// Returning the full byte count tells libcurl the body was consumed; returning any other count
// would make it abort the transfer.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// Keeps the reason phrase of the last status line ("HTTP/1.1 404 Not Found").
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  size_t len = size * n;
  std::string line(data, len);
  // Only status lines reset the reason, so after an interim response such as "100 Continue" the
  // last status line wins.
  if (line.rfind("HTTP/", 0) == 0) {
    auto* reason = static_cast<std::string*>(user);
    reason->clear();
    size_t sp1 = line.find(' ');
    // "HTTP/1.1 404 Not Found\r\n" has spaces at 8 and 12, which leaves "Not Found" after
    // trimming. "HTTP/2 200" has no second space, so its reason stays empty.
    size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 != std::string::npos) {
      std::string r = line.substr(sp2 + 1);
      while (!r.empty() && (r.back() == '\r' || r.back() == '\n' || r.back() == ' ')) r.pop_back();
      *reason = r;
    }
  }
  return len;
}

util::Duration Micros(const CurlLibrary& curl, CURL* h, CURLINFO info) {
  curl_off_t v = 0;
  // A failed query gives zero, which TransferTiming reads as a step that did not take place.
  if (curl.easy_getinfo(h, info, &v) != CURLE_OK) return util::Duration{0};
  return std::chrono::microseconds(v);
}

}  // namespace

HTTPClient::HTTPClient(util::Duration timeout, const util::Clock& clock) : timeout_(timeout), clock_(clock) {}

HTTPClient::~HTTPClient() {
  // Idle handles exist only once the library has been loaded.
  if (idle_.empty()) return;
  // Idle handles exist only after LoadCurl has succeeded, and its result never changes, so the
  // table is taken as loaded.
  const CurlLibrary& curl = **LoadCurl();
  for (void* h : idle_) curl.easy_cleanup(static_cast<CURL*>(h));
}

void* HTTPClient::TakeHandle(const CurlLibrary& curl) const {
  {
    // The lock covers only the pool; easy_init runs outside it, so creating a handle does not hold
    // up other callers.
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl.easy_init();
}

void HTTPClient::ReturnHandle(const CurlLibrary& curl, void* h) const {
  std::lock_guard lock(mu_);
  // Pooled handles keep their open connections, which is how later requests get to reuse them.
  if (idle_.size() < kMaxIdleHandles) {
    idle_.push_back(h);
    return;
  }
  curl.easy_cleanup(static_cast<CURL*>(h));
}

util::Result<HTTPResponse> HTTPClient::Do(const std::string& method, const std::string& url,
                                          const std::vector<std::pair<std::string, std::string>>& headers,
                                          const std::string& body) const {
  auto loaded = LoadCurl();
  if (!loaded.ok()) return loaded.error();
  const CurlLibrary& curl = **loaded;
  CURL* h = static_cast<CURL*>(TakeHandle(curl));
  if (!h) return util::Error::New("cannot create an HTTP request handle");
  // Clears every option the previous request set, so none of them carries over into this one.
  curl.easy_reset(h);  // keeps the handle's connections for reuse

  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string reason;
  curl_slist* list = nullptr;
  for (const auto& [k, v] : headers) list = curl.slist_append(list, (k + ": " + v).c_str());
  // An empty "Expect:" header stops libcurl from adding "Expect: 100-continue" and waiting for the
  // server's interim reply.
  list = curl.slist_append(list, "Expect:");

  curl.easy_setopt(h, CURLOPT_URL, url.c_str());
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Stops libcurl from using signals for its time-outs, as it must when several threads send at
  // once.
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A time-out below one millisecond truncates to 0, which libcurl treats as no time-out at all.
  curl.easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count()));
  curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "HEAD") curl.easy_setopt(h, CURLOPT_NOBODY, 1L);
  // PUT, POST and PATCH always get a body, even an empty one of size 0. The body is not copied
  // here; it stays alive until perform returns within this call.
  if (!body.empty() || method == "PUT" || method == "POST" || method == "PATCH") {
    curl.easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl.easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
  curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl.easy_setopt(h, CURLOPT_HEADERDATA, &reason);
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  HTTPResponse res;
  res.timing.start = clock_.Now();
  CURLcode rc = curl.easy_perform(h);
  util::Error err;
  if (rc != CURLE_OK) {
    // The error buffer holds libcurl's detailed message; when it is empty, the generic text for
    // the code is used instead.
    err = util::Error::New(errbuf[0] ? std::string(errbuf) : std::string(curl.easy_strerror(rc)));
  } else {
    long code = 0;
    curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    res.status = static_cast<int>(code);
    // Code 404 with reason "Not Found" gives "404 Not Found"; with no reason, just "404".
    res.status_text = std::to_string(code);
    if (!reason.empty()) res.status_text += " " + reason;
    res.timing.name_lookup = Micros(curl, h, CURLINFO_NAMELOOKUP_TIME_T);
    res.timing.connect = Micros(curl, h, CURLINFO_CONNECT_TIME_T);
    res.timing.pretransfer = Micros(curl, h, CURLINFO_PRETRANSFER_TIME_T);
    res.timing.total = Micros(curl, h, CURLINFO_TOTAL_TIME_T);
    long connects = 0;
    curl.easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
    // NUM_CONNECTS counts the connections opened for this transfer, so zero means a pooled
    // connection was reused.
    res.timing.new_connection = connects > 0;
  }
  // The handle must not keep pointers into this call's stack.
  curl.easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl.easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  // The header list is freed only after the handle has stopped pointing at it.
  curl.slist_free_all(list);
  ReturnHandle(curl, h);
  // The handle goes back to the pool even after a failed transfer; the error is returned only
  // after that cleanup.
  if (err) return err;
  return res;
}

}  // namespace quarion::itclient
