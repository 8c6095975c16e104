// Broker URLs: parsing as far as the connection needs it (scheme, user information, host, port),
// and the form that may be logged (without user information). Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace quarion::ztamqp {

struct BrokerURL {
  std::string scheme;     // as written ("AMQPS" stays "AMQPS"); empty when there is none
  std::string userinfo;   // between "//" and "@", still percent-encoded; empty when absent
  bool has_authority = false;  // "//" followed
  std::string host;       // without brackets for an IPv6 literal
  std::string port;       // digits, or empty
  std::string rest;       // path, query and fragment as written (or the opaque part)
};

// Parses the URL leniently, like a general URL parser: "broker:5672" is the scheme "broker" with
// an opaque rest. Fails with "invalid url" for control characters, a bad percent escape, a
// missing scheme before ":" or a port that is not a number.
util::Result<BrokerURL> ParseBrokerURL(std::string_view text);

// The URL as text again, with `userinfo` left out. Safe to log and to put into errors.
std::string RedactedURL(const BrokerURL& url);

}  // namespace quarion::ztamqp
