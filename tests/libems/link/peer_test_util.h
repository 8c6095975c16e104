// Helpers of the tests that talk to the test EMS server: the server, its credentials, a fixture
// that starts it, a connection to it and the calling thread's last error text.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ems/connection.h"
#include "ems/error_context.h"
#include "ems_test_server.h"

namespace ems_peer_test {

using EmsTestServer = quarion::testpeers::EmsTestServer;

inline constexpr const char* kUser = "admin";
inline constexpr const char* kPassword = "s3cret-pw";

// Polls `done` for up to 20 s; the result is asserted, never the time it took.
inline bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

inline std::string LastError() {
  const char* text = nullptr;
  emsErrorContext_GetLastErrorString(0, &text);
  return text != nullptr ? text : "";
}

// A test against a test EMS server of its own on loopback, with an error context for the test's
// thread.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emsErrorContext ctx = 0;
    ASSERT_EQ(emsErrorContext_Create(&ctx), EMS_OK);
    ASSERT_TRUE(server_.Start());
  }

  EmsTestServer server_{kUser, kPassword};
};

// A connection to the server at `url` with the test credentials and one connect attempt.
inline ems_status ConnectOnce(const std::string& url, emsConnection* conn) {
  emsConnectionFactory f = emsConnectionFactory_Create();
  ems_status st = emsConnectionFactory_SetServerURL(f, url.c_str());
  if (st == EMS_OK) st = emsConnectionFactory_SetConnectAttemptCount(f, 1);
  if (st == EMS_OK) st = emsConnectionFactory_CreateConnection(f, conn, kUser, kPassword);
  emsConnectionFactory_Destroy(f);
  return st;
}

}  // namespace ems_peer_test
