// Helpers shared by the message tests: owned messages, frames as byte vectors, a session stand-in.
#ifndef TESTS_LIBEMS_WIRE_MSG_TEST_UTIL_H_
#define TESTS_LIBEMS_WIRE_MSG_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "ems/message.h"
#include "msg/msg.h"

namespace ems::testing {

using Bytes = std::vector<uint8_t>;

struct MsgDeleter {
  void operator()(emsMsgRecord* m) const { emsMsg_Destroy(m); }
};
using MsgPtr = std::unique_ptr<emsMsgRecord, MsgDeleter>;

// A registered-kind object that stands in for a session when a test needs one.
class FakeSession : public _emsObjectIdRec {
 public:
  FakeSession() : _emsObjectIdRec(kObjSession) {}
};

// Attaches a fresh session stand-in (the message keeps the only reference).
inline void AttachSession(emsMsgRecord* m, int64_t id, bool jms20, int32_t protocol) {
  auto* s = new FakeSession;
  _emsMsg_setSession(m, s, _emsMsgSessionInfo{id, jms20, protocol});
  _emsObjectId_ReleaseEx(s, false);
}

inline Bytes Frame(emsMsgRecord* m) {
  uint8_t* bytes = nullptr;
  int32_t size = 0;
  EXPECT_EQ(_emsMsg_getAsBytes(m, &bytes, &size), EMS_OK);
  Bytes out(bytes, bytes + size);
  std::free(bytes);
  return out;
}

inline MsgPtr Read(const Bytes& frame, ems_status expected = EMS_OK) {
  emsMsg m = nullptr;
  EXPECT_EQ(emsMsg_CreateFromBytes(&m, frame.data(), static_cast<ems_int>(frame.size())), expected);
  return MsgPtr(m);
}

inline MsgPtr RoundTrip(emsMsgRecord* m) { return Read(Frame(m)); }

}  // namespace ems::testing

#endif  // TESTS_LIBEMS_WIRE_MSG_TEST_UTIL_H_
