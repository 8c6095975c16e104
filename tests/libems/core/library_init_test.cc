// The library's one-time initialisation, observed in fresh processes: each test runs its body in a
// child that re-executes the test binary, so no earlier test has initialised the library there.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "containers/pool.h"
#include "core/library.h"
#include "core/object_id.h"
#include "ems/ems.h"

namespace {

using namespace ems;

// Exits with 0 when every check holds; otherwise prints the failed check and exits with 1.
#define CHILD_CHECK(cond)                                   \
  do {                                                      \
    if (!(cond)) {                                          \
      std::fprintf(stderr, "check failed: %s\n", #cond);    \
      std::exit(1);                                         \
    }                                                       \
  } while (0)

bool SigpipeIgnored() {
  struct sigaction current{};
  sigaction(SIGPIPE, nullptr, &current);
  return current.sa_handler == SIG_IGN;
}

void InitIgnoresSigpipeAndReadsSwitchesOnce() {
  signal(SIGPIPE, SIG_DFL);
  setenv("EMS_CCLIENT_NOPOOLS", "1", 1);
  setenv("EMS_CCLIENT_NOWIREREF", "1", 1);
  setenv("EMS_CCLIENT_TRACE_INOUT", "3", 1);
  setenv("EMS_CCLIENT_TRACE_INOUT_TARGET", "1", 1);
  CHILD_CHECK(!LibraryOpen());
  CHILD_CHECK(!SigpipeIgnored());
  emsErrorContext ctx = 0;
  CHILD_CHECK(emsErrorContext_Create(&ctx) == EMS_OK);  // initialises the library
  CHILD_CHECK(LibraryOpen());
  CHILD_CHECK(SigpipeIgnored());
  CHILD_CHECK(Settings().noPools.load());
  CHILD_CHECK(Settings().noWireRef.load());
  CHILD_CHECK(Settings().msgTraceInOut.load() == 3);
  CHILD_CHECK(Settings().msgTraceTarget.load() == 1);
  CHILD_CHECK(LibraryReferences() == 1);
  // Without pools every record comes from the heap.
  int* rec = PoolNew<int>(PoolKind::kMessages, 5);
  CHILD_CHECK(rec != nullptr && !_emsPool::IsPooled(rec));
  PoolDelete(rec);

  // Read once: later changes of the environment and later calls change nothing.
  setenv("EMS_CCLIENT_NOPOOLS", "0", 1);
  setenv("EMS_CCLIENT_TRACE_INOUT", "1", 1);
  signal(SIGPIPE, SIG_DFL);
  CHILD_CHECK(_ems_Allocate() == EMS_OK);
  CHILD_CHECK(Settings().noPools.load());
  CHILD_CHECK(Settings().msgTraceInOut.load() == 3);
  CHILD_CHECK(!SigpipeIgnored());
  CHILD_CHECK(LibraryReferences() == 1);

  // With SIGPIPE ignored, writing to a socket whose peer has gone fails instead of ending us.
  signal(SIGPIPE, SIG_IGN);
  int fds[2];
  CHILD_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
  close(fds[1]);
  CHILD_CHECK(write(fds[0], "x", 1) == -1 && errno == EPIPE);
  std::exit(0);
}

void DefaultsWithoutSwitches() {
  unsetenv("EMS_CCLIENT_NOPOOLS");
  unsetenv("EMS_CCLIENT_NOWIREREF");
  unsetenv("EMS_CCLIENT_TRACE_INOUT");
  setenv("EMS_CCLIENT_TRACE_INOUT_TARGET", "", 1);
  CHILD_CHECK(ems_GetSocketReceiveBufferSize() == 32768);  // initialises on its own
  CHILD_CHECK(ems_GetSocketSendBufferSize() == 32768);
  CHILD_CHECK(!Settings().noPools.load());
  CHILD_CHECK(!Settings().noWireRef.load());
  CHILD_CHECK(Settings().msgTraceInOut.load() == 0);
  CHILD_CHECK(Settings().msgTraceTarget.load() == 0);
  CHILD_CHECK(Settings().pingInterval.load() == 60);
  int* rec = PoolNew<int>(PoolKind::kMessages, 5);
  CHILD_CHECK(rec != nullptr && _emsPool::IsPooled(rec));
  PoolDelete(rec);
  std::exit(0);
}

struct Obj : _emsObjectIdRec {
  explicit Obj(uint32_t t) : _emsObjectIdRec(t) {}
};

void FirstIdIs1001AndIdsWrap() {
  CHILD_CHECK(_ems_Allocate() == EMS_OK);
  uint32_t id = 0;
  auto* a = new Obj(kObjDestination);
  CHILD_CHECK(_emsObjectId_Set(a, &id) == EMS_OK && id == 1001);
  auto* b = new Obj(kObjSession);
  CHILD_CHECK(_emsObjectId_Set(b, &id) == EMS_OK && id == 1002);
  // Near the end of the id space: the counter passes 4294967295 and restarts at 1001, skipping the
  // ids still in use.
  SetNextIdSeqForTesting(4294967294u);
  auto* c = new Obj(kObjProducer);
  CHILD_CHECK(_emsObjectId_Set(c, &id) == EMS_OK && id == 4294967295u);
  auto* d = new Obj(kObjConsumer);
  CHILD_CHECK(_emsObjectId_Set(d, &id) == EMS_OK && id == 1003);
  _emsObjectIdRec* found = nullptr;
  CHILD_CHECK(_emsObjectId_GetEx(1003, kObjConsumer, &found, false, false) == EMS_OK && found == d);
  _emsObjectId_ReleaseEx(found, false);
  CHILD_CHECK(_emsObjectId_GetEx(1001, kObjDestination, &found, false, false) == EMS_OK && found == a);
  _emsObjectId_ReleaseEx(found, false);
  std::exit(0);
}

void NothingBeforeInit() {
  Obj o(kObjSession);
  CHILD_CHECK(_emsObjectId_Set(&o, nullptr) == EMS_NOT_INITIALIZED);
  const char* text = "x";
  CHILD_CHECK(emsErrorContext_GetLastErrorString(0, &text) == EMS_NOT_INITIALIZED && text == nullptr);
  std::exit(0);
}

struct Payload {
  unsigned char bytes[200];
};

void ThreadCacheGoesBackWhenTheThreadEnds() {
  CHILD_CHECK(_ems_Allocate() == EMS_OK);
  std::thread worker([] {
    std::vector<Payload*> made;
    for (int i = 0; i < 40; ++i) {
      made.push_back(PoolNew<Payload>(PoolKind::kDestinations));
      CHILD_CHECK(made.back() != nullptr && _emsPool::IsPooled(made.back()));
    }
    for (Payload* p : made) PoolDelete(p);
    // The last chunk the thread kept is the first it takes again.
    Payload* again = PoolNew<Payload>(PoolKind::kDestinations);
    CHILD_CHECK(again == made[kThreadCacheChunks - 1]);
    PoolDelete(again);
  });
  worker.join();
  // The worker's kept chunks went back with it: all 512 can be had here, the 513th is the heap's.
  std::vector<Payload*> all;
  for (uint32_t i = 0; i < kRecordPoolChunks; ++i) {
    all.push_back(PoolNew<Payload>(PoolKind::kDestinations));
    CHILD_CHECK(all.back() != nullptr && _emsPool::IsPooled(all.back()));
  }
  Payload* extra = PoolNew<Payload>(PoolKind::kDestinations);
  CHILD_CHECK(extra != nullptr && !_emsPool::IsPooled(extra));
  PoolDelete(extra);
  for (Payload* p : all) PoolDelete(p);
  std::exit(0);
}

class LibraryInit : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LibraryInit, IgnoresSigpipeAndReadsSwitchesOnce) {
  EXPECT_EXIT(InitIgnoresSigpipeAndReadsSwitchesOnce(), ::testing::ExitedWithCode(0), "");
}

TEST_F(LibraryInit, DefaultsWithoutSwitches) {
  EXPECT_EXIT(DefaultsWithoutSwitches(), ::testing::ExitedWithCode(0), "");
}

TEST_F(LibraryInit, FirstIdIs1001AndIdsWrap) {
  EXPECT_EXIT(FirstIdIs1001AndIdsWrap(), ::testing::ExitedWithCode(0), "");
}

TEST_F(LibraryInit, RecordPoolsTakeBackAThreadsKeptChunksWhenItEnds) {
  EXPECT_EXIT(ThreadCacheGoesBackWhenTheThreadEnds(), ::testing::ExitedWithCode(0), "");
}

TEST_F(LibraryInit, NothingIsRegisteredBeforeInit) {
  EXPECT_EXIT(NothingBeforeInit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
