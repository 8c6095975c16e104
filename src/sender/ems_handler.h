// The EMS transport of the sender handlers: EMSOptions (the EMS adapter and the destinations, in
// sending order), the conversion a stream supplies, and NewEMSHandler. Each send asks the adapter
// for the session of every destination in turn and sends every converted item to it: a text as a
// text message, a list of MapField as a map message, each with delivery delay 0, "non_persistent"
// and a time to live of 60000 ms.
//
// The EMSOptions record, the adapter and the conversion are only read by the send function, so
// the handler is as thread-safe as the adapter (which guards itself).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "configs/configs.h"
#include "emsclient/client.h"
#include "emsclient/destination.h"
#include "emsclient/map_field.h"
#include "sender/handler.h"
#include "sender/options.h"
#include "util/error.h"
#include "util/result.h"

namespace quarion::sender {

inline constexpr int32_t kEMSDeliveryDelayMs = 0;
inline constexpr std::string_view kEMSDeliveryMode = emsclient::kNonPersistent;
inline constexpr int32_t kEMSTimeToLiveMs = 60000;

// One thing to send to an EMS destination: a text message, a map message, or nothing (which
// cannot be sent).
using EMSItem = std::variant<std::monostate, std::string, std::vector<emsclient::MapField>>;

// Turns the data into the items for the destination `name`.
template <class T>
using EMSConversionFunction =
    std::function<std::vector<EMSItem>(const std::string& name, const T& data)>;

struct EMSOptions {
  std::optional<configs::HandlerOptions> handler_options = {};
  std::shared_ptr<emsclient::Client> client = {};
  std::vector<emsclient::Destination> destinations = {};  // in sending order

  // In this order: "handler options cannot be nil", "client cannot be nil", "destinations cannot
  // be empty", then the first destination's Validate error ("destination cannot be empty").
  util::Error Validate() const;
};

// Sends to every destination of `options` in order the items that `convert` gives for it.
// A session that cannot be had ends the call at once with SendFailure(cause). A failed message is
// collected and the rest are still sent; collected failures come back as ErrSend joined with
// them. An item that cannot be sent ends the call with "cannot send unsupported type %s" (not a
// send failure); what was sent before it stays sent.
util::Error SendEMS(const EMSOptions& options,
                    const std::function<std::vector<EMSItem>(const std::string&)>& convert);

template <class T>
SendFunction<T> NewEMSSendFunction(std::shared_ptr<const EMSOptions> options,
                                   EMSConversionFunction<T> convert) {
  return [options = std::move(options), convert = std::move(convert)](
             const SendContext&, const T& data, util::TimePoint) -> util::Error {
    return SendEMS(*options, [&](const std::string& name) { return convert(name, data); });
  };
}

// An EMS handler: `options.Validate()`'s error, "conversion function cannot be nil", or the
// errors of NewHandler.
template <class T>
util::Result<std::shared_ptr<Handler<T>>> NewEMSHandler(EMSOptions options,
                                                        LoggingOptions logging_options,
                                                        EMSConversionFunction<T> convert,
                                                        HandlerEnv env = {}) {
  if (util::Error err = options.Validate()) return err;
  if (!convert) return util::Error::New("conversion function cannot be nil");
  configs::HandlerOptions handler_options = *options.handler_options;
  auto shared = std::make_shared<const EMSOptions>(std::move(options));
  return NewHandler<T>(handler_options, std::move(logging_options),
                       NewEMSSendFunction<T>(std::move(shared), std::move(convert)),
                       std::move(env));
}

}  // namespace quarion::sender
