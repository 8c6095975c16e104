/*
 * Sends converted items to each EMS destination in order. SendEMS validates the options, gets one
 * session per destination from the client, and hands each item to SendItem, which picks text or
 * map sending by the variant alternative. Message failures are collected and joined under ErrSend.
 * A missing session or an unsendable item ends the call early.
 */
#include "sender/ems_handler.h"

#include "sender/errors.h"
#include "util/format.h"

namespace quarion::sender {
namespace {

// Sets *unsupported only for the monostate alternative, so the caller can tell an unsendable item
// from a transport error. Both message kinds use the same delivery delay, mode and time to live.
util::Error SendItem(emsclient::Session& session, const EMSItem& item, bool* unsupported) {
  *unsupported = false;
  if (const auto* text = std::get_if<std::string>(&item)) {
    return session.SendText(*text, kEMSDeliveryDelayMs, kEMSDeliveryMode, kEMSTimeToLiveMs);
  }
  if (const auto* fields = std::get_if<std::vector<emsclient::MapField>>(&item)) {
    return session.SendMap(*fields, kEMSDeliveryDelayMs, kEMSDeliveryMode, kEMSTimeToLiveMs);
  }
  *unsupported = true;
  return util::Error::New(util::Sprintf("cannot send unsupported type %s", "none"));
}

}  // namespace

util::Error EMSOptions::Validate() const {
  if (util::Error err = sender::Validate(handler_options)) return err;
  if (!client) return util::Error::New("client cannot be nil");
  if (destinations.empty()) return util::Error::New("destinations cannot be empty");
  for (const auto& d : destinations) {
    if (util::Error err = d.Validate()) return err;
  }
  return {};
}

util::Error SendEMS(const EMSOptions& options,
                    const std::function<std::vector<EMSItem>(const std::string&)>& convert) {
  if (util::Error err = options.Validate()) return err;
  std::vector<util::Error> failures;
  for (const auto& destination : options.destinations) {
    util::Result<std::shared_ptr<emsclient::Session>> session =
        options.client->GetSession(destination.name, destination.type);
    // A session error ends the whole call at once as a send failure. Messages already sent to
    // earlier destinations stay sent, and failures collected so far are not part of the returned
    // error.
    if (!session.ok()) return SendFailure(session.error());
    if (!*session) return SendFailure(util::Error::New("no session for " + destination.name));
    for (const EMSItem& item : convert(destination.name)) {
      bool unsupported = false;
      util::Error err = SendItem(**session, item, &unsupported);
      // Returned without SendFailure, so the handler counts it as a non-send error and the breaker
      // does not back off for it.
      if (unsupported) return err;
      if (err) failures.push_back(err);
    }
  }
  // Example: two failed messages give ErrSend joined with the join of both errors.
  if (failures.empty()) return {};
  return SendFailure(util::Join(std::move(failures)));
}

}  // namespace quarion::sender
