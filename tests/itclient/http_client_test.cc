#include "itclient/http_client.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "peers/it_platform/fake_it_platform.h"

namespace quarion::itclient {
namespace {

using namespace std::chrono_literals;

bool CurlLoaded() {
  void* h = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD);
  if (h != nullptr) dlclose(h);  // drops only the reference that RTLD_NOLOAD added
  return h != nullptr;
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::fflush(stderr);
  std::_Exit(1);
}

// Runs in a process of its own (a fresh copy of this test binary), where no other test has sent.
void MakeClientThenSend() {
  if (CurlLoaded()) Fail("libcurl is mapped before any client exists");
  { HTTPClient unused(1s); }  // made and destroyed without the library
  HTTPClient client(2s);
  if (CurlLoaded()) Fail("making a client loaded libcurl");
  testpeers::FakeITPlatform it;
  auto res = client.Do("PUT", it.Url("/v1/gnssdata"), {{"Content-Type", "application/json"}}, "{}");
  if (!res.ok()) Fail(("the first request failed: " + res.error().Text()).c_str());
  if (res->status != 204) Fail(("the first request got " + res->status_text).c_str());
  if (!CurlLoaded()) Fail("libcurl is not mapped after a request");
  auto again = client.Do("PUT", it.Url("/v1/gnssdata"), {}, "{}");
  if (!again.ok() || again->status != 204) Fail("the second request failed");
  if (it.Seen().size() != 2) Fail("the platform did not see both requests");
  std::_Exit(0);
}

TEST(HTTPClientTest, LoadsLibcurlOnTheFirstRequestOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(MakeClientThenSend(), ::testing::ExitedWithCode(0), "");
}

// Requests on many threads at once, the first of them racing to load the library.
TEST(HTTPClientTest, ConcurrentFirstRequestsAllSucceed) {
  testpeers::FakeITPlatform it;
  HTTPClient client(5s);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto res = client.Do("PUT", it.Url("/v1/gnssdata"), {}, "{}");
      if (res.ok() && res->status == 204) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(it.Seen().size(), 8u);
}

}  // namespace
}  // namespace quarion::itclient
