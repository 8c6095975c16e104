// The REST transport of the sender handlers: RESTOptions (the caller's HTTP client, the absolute
// URL and the method), an optional conversion to the JSON body, and NewRESTHandler. The handler
// binds one IT-platform send function at construction; each send hands it the body and the
// handler's signal type. The send function logs its own outcome through the handler's
// deduplicator, so a handler and its transport share one deduplicator list.
//
// The HTTP client and the deduplicator guard themselves; the handler is safe from several tasks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "configs/configs.h"
#include "itclient/http_client.h"
#include "itclient/sender.h"
#include "itclient/url.h"
#include "sender/errors.h"
#include "sender/handler.h"
#include "sender/options.h"
#include "util/error.h"
#include "util/result.h"

namespace quarion::sender {

// Turns the data into the request body.
template <class T>
using RESTConversionFunction = std::function<nlohmann::ordered_json(const T& data)>;

struct RESTOptions {
  std::optional<configs::HandlerOptions> handler_options = {};
  std::shared_ptr<const itclient::HTTPClient> client = {};  // its time-out bounds every request
  std::optional<itclient::URL> url = {};                     // absolute
  std::string method = {};                                   // "PUT" or "POST", upper case

  // In this order: "handler options cannot be nil", "client cannot be nil", "url cannot be nil",
  // "method is <method> but should be either PUT or POST".
  util::Error Validate() const;
};

// A REST handler: `options.Validate()`'s error, the error of the IT-platform send function's
// construction (it needs `logging_options.log_deduplicator`), or the errors of NewHandler.
// Without `convert` the data itself is the body (T must then convert to JSON).
template <class T>
util::Result<std::shared_ptr<Handler<T>>> NewRESTHandler(RESTOptions options,
                                                         LoggingOptions logging_options,
                                                         RESTConversionFunction<T> convert = {},
                                                         HandlerEnv env = {}) {
  if (util::Error err = options.Validate()) return err;
  util::Result<itclient::HTTPSendFunction> http = itclient::NewHTTPSender(
      options.client, *options.url, options.method,
      logging_options.logger ? *logging_options.logger : logging::Logger(),
      logging_options.log_deduplicator);
  if (!http.ok()) return http.error();
  SendFunction<T> send = [http = std::move(*http), convert = std::move(convert),
                          signal = logging_options.signal_type](
                             const SendContext&, const T& data, util::TimePoint) -> util::Error {
    nlohmann::ordered_json body;
    if (convert) {
      body = convert(data);
    } else if constexpr (std::is_constructible_v<nlohmann::ordered_json, const T&>) {
      body = nlohmann::ordered_json(data);
    } else {
      return util::Error::New("no conversion of the data to a request body");
    }
    if (util::Error err = http(body, signal)) return SendFailure(err);
    return {};
  };
  return NewHandler<T>(*options.handler_options, std::move(logging_options), std::move(send),
                       std::move(env));
}

}  // namespace quarion::sender
