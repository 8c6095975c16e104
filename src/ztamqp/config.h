// The settings of the AMQP connection (the `hosts.amqp` section) and their check. Pure functions;
// thread-safe. `secret` is a password: nothing here puts it into a log record or an error.
#pragma once

#include <string_view>

#include "configs/configs.h"
#include "util/error.h"

namespace quarion::ztamqp {

using Config = configs::AMQPConfig;

// How the connection authenticates: "" (no SASL), "SASL" (ANONYMOUS without a credential or with
// the credential "anonymous", else PLAIN), "AZURESB" (PLAIN with credential and secret as the
// URL's user information), "ANONYMOUS" (no SASL, exactly as "").
inline constexpr std::string_view kAuthNone = "";
inline constexpr std::string_view kAuthSASL = "SASL";
inline constexpr std::string_view kAuthAzureSB = "AZURESB";
inline constexpr std::string_view kAuthAnonymous = "ANONYMOUS";

// True for the four values above (exact comparison).
bool Valid(std::string_view authentication);

// Checks `url` and `authentication` only: "missing url parameter", "invalid url",
// "unsupported url scheme <scheme in lower case>", "unsupported authentication method <value>".
util::Error Validate(const Config& config);

}  // namespace quarion::ztamqp
