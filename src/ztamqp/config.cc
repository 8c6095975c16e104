/*
 * Checks the AMQP settings before a connection is made: the URL must parse and have an amqp or
 * amqps scheme in any letter case, and the authentication value must be one of the four known
 * constants.
 */
#include "ztamqp/config.h"

#include <algorithm>
#include <cctype>

#include "ztamqp/url.h"

namespace quarion::ztamqp {

bool Valid(std::string_view authentication) {
  return authentication == kAuthNone || authentication == kAuthSASL ||
         authentication == kAuthAzureSB || authentication == kAuthAnonymous;
}

util::Error Validate(const Config& config) {
  if (config.url.empty()) return util::Error::New("missing url parameter");
  auto url = ParseBrokerURL(config.url);
  if (!url.ok()) return util::Error::New("invalid url");
  std::string scheme = url->scheme;
  // Lower-cases a copy so that "AMQPS" passes; the error then shows the lowered form.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (scheme != "amqp" && scheme != "amqps") {
    return util::Error::New("unsupported url scheme " + scheme);
  }
  if (!Valid(config.authentication)) {
    return util::Error::New("unsupported authentication method " + config.authentication);
  }
  return util::Error();
}

}  // namespace quarion::ztamqp
