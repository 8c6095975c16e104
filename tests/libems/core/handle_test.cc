/*
 * Tests the object id registry and the RunOnHandle frame that exported operations run through.
 * Objects derived from _emsObjectIdRec get a numeric id from _emsObjectId_Set. _emsObjectId_GetEx
 * looks an id up for a kind and takes a reference, which _emsObjectId_ReleaseEx must give back;
 * with its last argument true, the lookup also removes the id. RunOnHandle looks the handle up,
 * runs the work on the object and, when the call fails, adds the operation's name to the thread's
 * trace. A call that succeeds leaves an empty record. The fixture gives each test thread an error
 * context with an emptied record.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/connection_metadata.h"
#include "core/error.h"
#include "core/frame.h"
#include "core/library.h"
#include "core/object_id.h"
#include "ems/error_context.h"

namespace {

using namespace ems;

// Counts TestObject destructions over the whole run, so each test compares against the value it
// read at its start.
std::atomic<int> freed{0};

// A registrable object that counts its destruction and how many operations ran on it.
struct TestObject : _emsObjectIdRec {
  explicit TestObject(uint32_t type) : _emsObjectIdRec(type) {}
  ~TestObject() override { ++freed; }
  int calls = 0;  // guarded by lock
};

class HandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records can only be written once the thread has a context. Clearing drops anything earlier
    // tests left on this thread.
    ASSERT_EQ(emsErrorContext_Create(&ctx_), EMS_OK);
    _emsLocalErrorStorage_Clear();
  }

  // The registry keeps the creator's reference. The object is freed only when that reference and
  // any lookup references are all released.
  static uint32_t Register(uint32_t type) {
    auto* o = new TestObject(type);
    uint32_t id = 0;
    EXPECT_EQ(_emsObjectId_Set(o, &id), EMS_OK);
    return id;
  }

  // Closes the way the client does: a lookup whose last argument removes the id, then a release of
  // the reference that lookup took. A failed lookup returns its status and releases nothing.
  static ems_status Close(uint32_t id, uint32_t type) {
    _emsObjectIdRec* o = nullptr;
    ems_status st = _emsObjectId_GetEx(id, type, &o, false, true);
    if (st == EMS_OK) _emsObjectId_ReleaseEx(o, false);
    return st;
  }

  // An exported operation on a session handle, as the client's operations run it.
  static ems_status SessionOp(uint32_t handle, ems_status result = EMS_OK) {
    // On failure the work writes an inner text first, so the operation name that RunOnHandle adds
    // comes after it in the trace.
    return RunOnHandle<TestObject>("emsSession_Test", handle, kObjSession, [&](TestObject& s) {
      ++s.calls;
      if (result != EMS_OK) _emsLocalErrorString_Write("_emsSession_inner", "inner failure %d", result);
      return result;
    });
  }

  // Reads the current thread's record through handle 0, ignores the status and turns null into an
  // empty string.
  static std::string Text() {
    const char* t = nullptr;
    emsErrorContext_GetLastErrorString(0, &t);
    return t != nullptr ? t : "";
  }
  static std::string Trace() {
    const char* t = nullptr;
    emsErrorContext_GetLastErrorStackTrace(0, &t);
    return t != nullptr ? t : "";
  }

  emsErrorContext ctx_ = 0;
};

TEST_F(HandleTest, FrameRefusesBadHandles) {
  uint32_t session = Register(kObjSession);
  uint32_t producer = Register(kObjProducer);
  uint32_t closed = Register(kObjSession);
  ASSERT_EQ(Close(closed, kObjSession), EMS_OK);

  struct Case {
    const char* what;
    uint32_t handle;
  };
  // Each bad handle, whether zero, closed, of another kind or never issued, fails alike:
  // EMS_INVALID_ARG, a generic text, and a trace holding only the operation's name.
  for (Case c : {Case{"zero", 0}, Case{"closed", closed}, Case{"other kind", producer},
                 Case{"never given", 4000000000u}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SessionOp(c.handle), EMS_INVALID_ARG);
    EXPECT_TRUE(Text().ends_with(": Invalid Argument.")) << Text();
    EXPECT_EQ(Trace(), "emsSession_Test\n");
  }
  // A good handle: the record starts empty.
  EXPECT_EQ(SessionOp(session), EMS_OK);
  EXPECT_EQ(Text(), "");
  EXPECT_EQ(Trace(), "");
  Close(session, kObjSession);
  Close(producer, kObjProducer);
}

TEST_F(HandleTest, FrameRecordsItsOwnTextWhenGiven) {
  // The last argument replaces the generic invalid-argument text with the caller's own, here for
  // handle 0.
  ems_status st = RunOnHandle<TestObject>("emsSession_CreateProducer", 0, kObjSession,
                                          [](TestObject&) { return EMS_OK; }, "Invalid session.");
  EXPECT_EQ(st, EMS_INVALID_ARG);
  EXPECT_TRUE(Text().ends_with(": Invalid session.")) << Text();
}

TEST_F(HandleTest, FailingWorkKeepsTheInnerTextAndEndsTheTraceWithTheOperation) {
  uint32_t session = Register(kObjSession);
  // The inner text formats the status with %d, so the expected text carries EMS_TIMEOUT's numeric
  // value.
  EXPECT_EQ(SessionOp(session, EMS_TIMEOUT), EMS_TIMEOUT);
  EXPECT_TRUE(Text().ends_with(": inner failure 50")) << Text();
  // The trace runs innermost first: the inner write, then the operation name that RunOnHandle adds
  // on failure.
  EXPECT_EQ(Trace(), "_emsSession_inner\nemsSession_Test\n");
  // The next operation starts with an empty record.
  EXPECT_EQ(SessionOp(session), EMS_OK);
  EXPECT_EQ(Trace(), "");
  Close(session, kObjSession);
}

TEST_F(HandleTest, LookupStatuses) {
  uint32_t session = Register(kObjSession);
  _emsObjectIdRec* o = nullptr;
  // A zero id or a null out pointer gives EMS_INVALID_ARG. A kind with no registry gives
  // EMS_NOT_INITIALIZED. An id absent from the kind's registry gives EMS_NOT_FOUND.
  EXPECT_EQ(_emsObjectId_GetEx(0, kObjSession, &o, false, false), EMS_INVALID_ARG);
  EXPECT_EQ(_emsObjectId_GetEx(session, kObjSession, nullptr, false, false), EMS_INVALID_ARG);
  EXPECT_EQ(_emsObjectId_GetEx(session, 99, &o, false, false), EMS_NOT_INITIALIZED);
  EXPECT_EQ(_emsObjectId_GetEx(session, kObjProducer, &o, false, false), EMS_NOT_FOUND);
  // Kinds that share a registry still tell each other apart.
  EXPECT_EQ(_emsObjectId_GetEx(session, kObjSessionAlt, &o, false, false), EMS_INVALID_TYPE);
  EXPECT_EQ(Close(session, kObjSession), EMS_OK);
  EXPECT_EQ(_emsObjectId_GetEx(session, kObjSession, &o, false, false), EMS_NOT_FOUND);
  EXPECT_EQ(_emsObjectId_Retain(nullptr), EMS_INVALID_ARG);
  EXPECT_EQ(_emsObjectId_ReleaseEx(nullptr, false), EMS_INVALID_ARG);
  EXPECT_EQ(_emsObjectId_GetId(nullptr), 0u);
  // IsInvalid is 1 for null and for closed objects, and 0 for an object that was never registered.
  EXPECT_EQ(_emsObjectId_IsInvalid(nullptr), 1);
  TestObject unregistered(kObjSession);
  EXPECT_EQ(_emsObjectId_IsInvalid(&unregistered), 0);
  TestObject no_registry(99);
  // Kind 99 has no registry, so Set fails before it looks at the null out pointer.
  EXPECT_EQ(_emsObjectId_Set(&no_registry, nullptr), EMS_NOT_INITIALIZED);
}

TEST_F(HandleTest, IdsAreUniqueAcrossKinds) {
  std::vector<uint32_t> ids;
  const uint32_t kinds[] = {kObjConnection, kObjConsumer, kObjDestination, kObjRequestor, kObjProducer,
                            kObjSession, kObjConnectionFactory, kObjConnectionMetaData};
  for (uint32_t kind : kinds) ids.push_back(Register(kind));
  // Ids of eight different kinds are all above 1000 and pairwise distinct.
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_GT(ids[i], 1000u);
    for (size_t j = i + 1; j < ids.size(); ++j) EXPECT_NE(ids[i], ids[j]);
  }
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(Close(ids[i], kinds[i]), EMS_OK);
}

TEST_F(HandleTest, ObjectOutlivesACloseWhileAnOperationHoldsIt) {
  int before = freed.load();
  uint32_t id = Register(kObjConsumer);
  _emsObjectIdRec* held = nullptr;
  // This lookup's reference keeps the object alive across the Close below, even though the id is
  // gone at once.
  ASSERT_EQ(_emsObjectId_GetEx(id, kObjConsumer, &held, false, false), EMS_OK);
  EXPECT_EQ(Close(id, kObjConsumer), EMS_OK);
  EXPECT_EQ(_emsObjectId_IsInvalid(held), 1);
  EXPECT_EQ(freed.load(), before);  // still referenced
  // The id was removed by the first close, so a second close finds nothing.
  EXPECT_EQ(Close(id, kObjConsumer), EMS_NOT_FOUND);
  // Releasing the last reference runs the destructor, which the counter shows.
  _emsObjectId_ReleaseEx(held, false);
  EXPECT_EQ(freed.load(), before + 1);
}

TEST_F(HandleTest, LastReleaseOfAnUnclosedObjectRemovesItsId) {
  int before = freed.load();
  uint32_t id = Register(kObjRequestor);
  _emsObjectIdRec* o = nullptr;
  ASSERT_EQ(_emsObjectId_GetEx(id, kObjRequestor, &o, false, false), EMS_OK);
  _emsObjectId_ReleaseEx(o, false);  // the lookup's reference
  _emsObjectId_ReleaseEx(o, false);  // the creator's: the last one
  EXPECT_EQ(freed.load(), before + 1);
  // The last release of an object that was never closed also drops its id from the registry.
  EXPECT_EQ(_emsObjectId_GetEx(id, kObjRequestor, &o, false, false), EMS_NOT_FOUND);
}

TEST_F(HandleTest, ConcurrentOperationsAndCloseFreeOnce) {
  int before = freed.load();
  uint32_t id = Register(kObjSession);
  std::atomic<bool> go{false};
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  // Four workers run 500 operations each while a fifth thread closes the session part way through.
  // Operations after the close fail, and the destructor runs exactly once.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int n = 0; n < 500; ++n) {
        if (SessionOp(id) == EMS_OK) ++ok;
      }
    });
  }
  threads.emplace_back([&] {
    while (!go) std::this_thread::yield();
    // The extra yield gives workers a chance to run some operations before the close.
    std::this_thread::yield();
    EXPECT_EQ(Close(id, kObjSession), EMS_OK);
  });
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(freed.load(), before + 1);
  EXPECT_EQ(SessionOp(id), EMS_INVALID_ARG);
}

TEST_F(HandleTest, ConnectionMetadataHasAKindOfItsOwn) {
  uint32_t conn = Register(kObjConnection);
  _emsObjectIdRec* conn_obj = nullptr;
  ASSERT_EQ(_emsObjectId_GetEx(conn, kObjConnection, &conn_obj, false, false), EMS_OK);
  uint32_t md = 0;
  // Metadata is built against a looked-up connection object and gets an id of its own kind.
  ASSERT_EQ(_emsConnectionMetaData_create(&md, conn_obj), EMS_OK);
  EXPECT_NE(md, conn);
  _emsObjectIdRec* o = nullptr;
  // A metadata id is not a connection, and a connection id is not metadata.
  EXPECT_EQ(_emsObjectId_GetEx(md, kObjConnection, &o, false, false), EMS_INVALID_TYPE);
  EXPECT_EQ(_emsObjectId_GetEx(conn, kObjConnectionMetaData, &o, false, false), EMS_INVALID_TYPE);
  _emsConnectionMetaData* rec = nullptr;
  // GetObject is the typed lookup. It takes a reference, which the release below gives back.
  ASSERT_EQ(GetObject(md, kObjConnectionMetaData, &rec, false, false), EMS_OK);
  EXPECT_EQ(rec->conn, conn_obj);
  const char* v = nullptr;
  EXPECT_EQ(_emsProperty_getString(rec->emsProps, "JMSXGroupID", &v), EMS_OK);
  EXPECT_STREQ(v, "?");
  EXPECT_EQ(_emsProperty_getString(rec->emsProps, "JMSXGroupSeq", &v), EMS_OK);
  EXPECT_STREQ(v, "?");
  _emsObjectId_ReleaseEx(rec, false);

  EXPECT_EQ(_emsConnectionMetaData_destroy(md), EMS_OK);
  // A second destroy finds no id and records "Not found" with its own name as the whole trace.
  EXPECT_EQ(_emsConnectionMetaData_destroy(md), EMS_NOT_FOUND);
  EXPECT_TRUE(Text().ends_with(": Not found")) << Text();
  EXPECT_EQ(Trace(), "_emsConnectionMetaData_destroy\n");
  // Destroying the connection's id as metadata is refused and leaves the connection alone.
  _emsLocalErrorStorage_Clear();
  EXPECT_EQ(_emsConnectionMetaData_destroy(conn), EMS_INVALID_TYPE);
  // Gives back the lookup's reference before the connection is closed.
  _emsObjectId_ReleaseEx(conn_obj, false);
  EXPECT_EQ(Close(conn, kObjConnection), EMS_OK);
  // Both out pointer and connection are null, so creation is refused.
  EXPECT_EQ(_emsConnectionMetaData_create(nullptr, nullptr), EMS_INVALID_ARG);
}

}  // namespace
