// Waits for a condition that another thread makes true: polls `done` every 10 ms for up to 15 s
// and gives its last answer. Tests assert on the answer, never on how long it took.
#pragma once

#include <chrono>
#include <thread>

namespace quarion::testing {

template <class F>
bool Eventually(F done) {
  for (int i = 0; i < 1500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace quarion::testing
