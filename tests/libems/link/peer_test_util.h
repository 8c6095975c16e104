// Helpers of the tests that talk to the test EMS server: the server, its credentials and the
// calling thread's last error text.
#pragma once

#include <string>

#include "ems/error_context.h"
#include "ems_test_server.h"

namespace ems_peer_test {

using EmsTestServer = quarion::testpeers::EmsTestServer;

inline constexpr const char* kUser = "admin";
inline constexpr const char* kPassword = "s3cret-pw";

inline std::string LastError() {
  const char* text = nullptr;
  emsErrorContext_GetLastErrorString(0, &text);
  return text != nullptr ? text : "";
}

}  // namespace ems_peer_test
