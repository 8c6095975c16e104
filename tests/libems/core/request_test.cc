/*
 * Tests the response object that a requesting thread waits on and another thread completes, plus
 * the library's id counters, mode checks and the mapping from a server error reply to a status and
 * text. In the Response tests a std::thread plays the completing side, calling
 * _emsResponse_complete while the test thread is in _emsResponse_wait. The BuildException table
 * lists each shape of ErrorReplyView with the status and text it must yield.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/exception.h"
#include "core/library.h"
#include "core/response.h"

namespace {

using namespace ems;

TEST(Response, TimesOutAsException) {
  _emsResponse* r = nullptr;
  ASSERT_EQ(_emsResponse_create(&r), EMS_OK);
  EXPECT_EQ(r->status, kResponsePending);
  // A pending response that is not completed within 0.02 seconds reports EMS_EXCEPTION, not a
  // time-out status.
  EXPECT_EQ(_emsResponse_wait(r, 0.02), EMS_EXCEPTION);
  _emsResponse_destroy(r);
  EXPECT_EQ(_emsResponse_create(nullptr), EMS_INVALID_ARG);
  EXPECT_EQ(_emsResponse_wait(nullptr, 1), EMS_INVALID_ARG);
}

TEST(Response, CompletionWakesTheWaiter) {
  for (double seconds : {30.0, 0.0}) {  // 0: without limit
    _emsResponse* r = nullptr;
    ASSERT_EQ(_emsResponse_create(&r), EMS_OK);
    int reply = 0;
    // The completion may land before or after the wait begins; the wait must return EMS_OK in both
    // orders, so a completion that comes first is not lost.
    std::thread link([&] { _emsResponse_complete(r, kResponseArrived, &reply); });
    EXPECT_EQ(_emsResponse_wait(r, seconds), EMS_OK);
    link.join();
    r->lock.Lock();
    EXPECT_EQ(r->status, kResponseArrived);
    EXPECT_EQ(r->reply, &reply);
    r->lock.Unlock();
    _emsResponse_destroy(r);
  }
}

TEST(Response, LostLinkWakesTheWaiterWithItsStatus) {
  _emsResponse* r = nullptr;
  ASSERT_EQ(_emsResponse_create(&r), EMS_OK);
  std::thread link([&] { _emsResponse_complete(r, kResponseConnectionLost, nullptr); });
  // A lost link completes the response with a null reply. The wait still returns EMS_OK, and the
  // caller learns the outcome from status.
  EXPECT_EQ(_emsResponse_wait(r, 0), EMS_OK);
  link.join();
  EXPECT_EQ(r->status, kResponseConnectionLost);
  _emsResponse_destroy(r);
}

TEST(Sequences, ResponseIdsWrapTo1) {
  // Seeded at 2147483645, the next id is 2147483646. The one after skips INT32_MAX and 0 and
  // starts over at 1.
  SetResponseIdForTesting(2147483645);
  EXPECT_EQ(_ems_GetResponseID(), 2147483646);
  EXPECT_EQ(_ems_GetResponseID(), 1);
  EXPECT_EQ(_ems_GetResponseID(), 2);
}

TEST(Sequences, CountersAreIndependentAndIncreasing) {
  // Client ids and temp ids come from separate counters: drawing one does not advance the other.
  int64_t c = _ems_getClientIDSeq();
  int64_t t = _ems_getTempIDSeq();
  EXPECT_EQ(_ems_getClientIDSeq(), c + 1);
  EXPECT_EQ(_ems_getTempIDSeq(), t + 1);
}

TEST(Modes, AcknowledgeAndDelivery) {
  // Every value from -1 to 29 is checked against the exact sets each function accepts, so a value
  // newly accepted by mistake fails too.
  for (int m = -1; m < 30; ++m) {
    bool ack = m == 1 || m == 2 || m == 3 || m == 22 || m == 23 || m == 24;
    EXPECT_EQ(_ems_checkAcknowledgeMode(m), ack) << m;
    bool delivery = m == 1 || m == 2 || m == 22;
    EXPECT_EQ(_ems_checkDeliveryMode(m), delivery) << m;
  }
}

struct ExceptionCase {
  const char* what;
  ErrorReplyView reply;
  ems_status status;
  const char* text;
};

TEST(BuildException, RepliesToStatusAndText) {
  auto err = [](int32_t e) {
    ErrorReplyView v;
    v.present = true;
    v.frameType = kFrameResponseErr;
    v.hasErr = true;
    v.err = e;
    return v;
  };
  // none is left default-constructed and stands for the case where no reply arrived.
  ErrorReplyView none;
  ErrorReplyView ok_frame;
  ok_frame.present = true;
  ok_frame.frameType = kFrameResponseOk;
  ErrorReplyView no_err;
  no_err.present = true;
  no_err.frameType = kFrameResponseErr;
  ErrorReplyView with_desc = err(21);
  with_desc.hasDesc = true;
  with_desc.desc = "server says no";
  ErrorReplyView empty_desc = err(27);
  empty_desc.hasDesc = true;
  empty_desc.desc = "";
  // A nonempty description wins over the code's own text. An empty one falls back to "Operation
  // failed" with status 5, as does a code with no text of its own, such as 99.
  const ExceptionCase cases[] = {
      {"no reply", none, 5, "Connection has been terminated by the server"},
      {"not an error frame", ok_frame, 5, "Invalid server response."},
      {"no err", no_err, 5, "Operation failed"},
      {"desc wins", with_desc, 21, "server says no"},
      {"empty desc", empty_desc, 5, "Operation failed"},
      {"1", err(1), 1, "Illegal state."},
      {"2", err(2), 2, "Invalid or duplicate client id."},
      {"3", err(3), 3, "Invalid destination."},
      {"19", err(19), 19, "Server is out of memory"},
      {"21", err(21), 21, "Server connection/hosts limit exceeded"},
      {"27", err(27), 27, "Not permitted."},
      {"52", err(52), 52, "Destination memory limit exceeded"},
      {"53", err(53), 53, "Server memory limit exceeded"},
      {"107", err(107), 107, "Transaction rolled back due to commit failure or after the fault-tolerant switch"},
      {"99", err(99), 5, "Operation failed"},
  };
  for (const ExceptionCase& c : cases) {
    const char* text = nullptr;
    ems_status status = -1;
    ASSERT_EQ(_ems_buildException(&c.reply, &text, &status), EMS_OK) << c.what;
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_STREQ(text, c.text) << c.what;
  }
  const char* text = nullptr;
  ems_status status = 0;
  // A null text or status pointer is refused with EMS_INVALID_ARG.
  EXPECT_EQ(_ems_buildException(&none, nullptr, &status), EMS_INVALID_ARG);
  EXPECT_EQ(_ems_buildException(&none, &text, nullptr), EMS_INVALID_ARG);
}

}  // namespace
