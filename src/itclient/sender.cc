/*
 * Builds send functions that serialise a JSON body, send it in one request through a shared HTTP
 * client, and report the outcome both as a returned error and through a log deduplicator with the
 * "fail" and "success" specs defined here. The returned lambda holds copies of the URL texts,
 * method and logger, and shared owners of the client and deduplicator, so it outlives the
 * factory's arguments. Each call opens a chain-monitoring trace before the request and feeds it
 * libcurl's timings only when the status counts as success.
 */
#include "itclient/sender.h"

#include <cctype>
#include <chrono>

#include "chainmonitoring/chain_monitoring.h"
#include "httpmetrics/client_trace.h"
#include "util/format.h"

namespace quarion::itclient {

using namespace std::chrono_literals;

// A function-local static is built once, on the first call, even with concurrent callers, so every
// send shares this spec by reference; the group "fail" keeps failure records apart from success
// records in the deduplicator.
const logging::DupliSpec& FailDupliSpec() {
  static const logging::DupliSpec dupli{"fail", logging::Level::kError, logging::Level::kWarning};
  return dupli;
}

// Logging a "fail" message drops the remembered success record, because its group differs, so the
// next success is new again and is written at info.
const logging::DupliSpec& SuccessDupliSpec() {
  static const logging::DupliSpec dupli{"success", logging::Level::kInfo, logging::Level::kInfo};
  return dupli;
}

namespace {

// "Put", as the standard library of the platform writes a method in its errors.
std::string MethodWord(const std::string& method) {
  std::string out = method;
  // Index 0 is kept as given and the rest is lowered: "PUT" gives "Put".
  for (size_t i = 1; i < out.size(); ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

// Feeds libcurl's timing of one exchange to the trace's hooks and ends it.
void EndTrace(httpmetrics::HttpClientTrace& trace, const HTTPResponse& res, const std::string& url_path) {
  const TransferTiming& t = res.timing;
  // libcurl's times are cumulative offsets from the start of the transfer, so each hook's instant
  // is start plus one offset; connection phases are reported only for a fresh connection, and DNS
  // only when a lookup took time.
  if (t.new_connection) {
    if (t.name_lookup > util::Duration{0}) {
      trace.DNSStart(t.start);
      trace.DNSDone(t.start + t.name_lookup);
    }
    trace.ConnectStart(t.start + t.name_lookup);
    trace.ConnectDone(t.start + t.connect);
  }
  trace.GotConn(t.start + t.pretransfer);
  (void)trace.EndAt(t.start + t.total, res.status, url_path);  // a sample that cannot be attributed is dropped
}

}  // namespace

util::Result<HTTPSendFunction> NewHTTPSender(std::shared_ptr<const HTTPClient> client, const URL& url,
                                             const std::string& method, const logging::Entry& logger,
                                             std::shared_ptr<logging::LogDeduplicator> ld) {
  if (!client) return util::Error::New("http client cannot be nil");
  if (!ld) return util::Error::New("log deduplicator cannot be nil");
  const std::string target = url.String();
  const std::string url_path = url.path;
  const std::string shown = url.Redacted();
  logging::Entry base = logger.WithField("itURL", shown);
  return HTTPSendFunction([client, target, url_path, shown, method, base, ld](const nlohmann::ordered_json& body,
                                                                    const std::string& signal_type) -> util::Error {
    std::string payload;
    try {
      payload = body.dump();
    } catch (const nlohmann::json::exception&) {
      payload.clear();  // not encodable: the request goes with an empty body
    }
    // The replace handler lets a body with invalid UTF-8 still be logged, with replacement
    // characters, where the dump above threw.
    logging::Entry log =
        base.WithField("measurement", body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));

    // Opened before the request but ended only on success, so failed exchanges are never timed.
    auto trace = httpmetrics::WithClientTrace(chainmonitoring::Get(), "ITRestClient");
    std::string cause;
    // The request uses `target`, which keeps the user and password; logs and errors use only
    // `shown`.
    auto res = client->Do(method, target, {{"Content-Type", "application/json"}}, payload);
    if (!res.ok()) {
      // A transport failure or time-out of a PUT gives `Put "<redacted url>": <client error
      // text>`.
      cause = MethodWord(method) + " \"" + shown + "\": " + res.error().Text();
    } else if (res->status >= 200 && res->status <= 399) {
      if (trace.ok()) EndTrace(**trace, *res, url_path);
      ld->Log(log, SuccessDupliSpec(), {util::Sprintf("Resumed delivery of %s to IT", signal_type.c_str())});
      return {};
    } else {
      cause = res->status_text;
    }
    // Both failure kinds end here, and the same text is logged and returned, so the deduplicator
    // recognises a repeated failure as the same message.
    util::Error err = util::Error::New(
        util::Sprintf("failed to %s %s to IT: %s", method.c_str(), signal_type.c_str(), cause.c_str()));
    ld->Log(log, FailDupliSpec(), {err.Text()});
    return err;
  });
}

util::Result<HTTPSendFunction> NewHTTPPUTSender(const std::string& url_env_var, const std::string& endpoint,
                                                const logging::Entry& logger,
                                                std::shared_ptr<logging::LogDeduplicator> ld) {
  auto url = GetITURLFromEnv(url_env_var, endpoint);
  if (!url.ok()) return url.error();
  // Each PUT sender gets a client of its own; a URL that cannot be built returns its error
  // unchanged.
  return NewHTTPSender(std::make_shared<HTTPClient>(1s), *url, "PUT", logger, std::move(ld));
}

}  // namespace quarion::itclient
