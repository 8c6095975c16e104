// Helpers of the tests that talk to the test EMS server: its credentials and the calling thread's
// last error text.
#pragma once

#include <string>

#include "ems/error_context.h"

namespace ems_peer_test {

inline constexpr const char* kUser = "admin";
inline constexpr const char* kPassword = "s3cret-pw";

inline std::string LastError() {
  const char* text = nullptr;
  emsErrorContext_GetLastErrorString(0, &text);
  return text != nullptr ? text : "";
}

}  // namespace ems_peer_test
