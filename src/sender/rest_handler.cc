/*
 * Validates REST handler options in a fixed order and stops at the first problem. The method check
 * is case-sensitive, so "put" is rejected.
 */
#include "sender/rest_handler.h"

#include "util/format.h"

namespace quarion::sender {

util::Error RESTOptions::Validate() const {
  if (util::Error err = sender::Validate(handler_options)) return err;
  if (!client) return util::Error::New("client cannot be nil");
  if (!url) return util::Error::New("url cannot be nil");
  if (method != "PUT" && method != "POST") {
    return util::Error::New(util::Sprintf("method is %s but should be either %s or %s",
                                          method.c_str(), "PUT", "POST"));
  }
  return {};
}

}  // namespace quarion::sender
