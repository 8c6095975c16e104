// OwnLoopbackAddress: an address of 127.0.0.0/8 (all of it is loopback) for this process, so that
// servers on the fixed ports of the service's peers (CCU, EMS, IT, the broker) started by tests
// running side by side never meet.
#pragma once

#include <unistd.h>

#include <string>

namespace quarion::testing {

// A fresh address of this process for every call (call from one thread); `attempt` numbers the
// tries of one caller, so that a caller whose address is taken can try again elsewhere.
inline std::string OwnLoopbackAddress(int attempt = 0) {
  static int calls = 0;
  const int n = getpid() * 64 + (calls++ % 64);
  return "127." + std::to_string(1 + n / 65536 % 250) + "." + std::to_string(n / 256 % 256) + "." +
         std::to_string(1 + (n + attempt * 7) % 250);
}

// Calls `try_at(address)` on up to five addresses of this process until it returns true; that
// address, or "" when none would do.
template <class TryAt>
std::string FirstOwnLoopbackAddress(TryAt try_at) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::string address = OwnLoopbackAddress(attempt);
    if (try_at(address)) return address;
  }
  return "";
}

}  // namespace quarion::testing
