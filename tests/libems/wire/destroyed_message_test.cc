// A destroyed message no longer counts as one: every operation on its stale handle answers
// EMS_INVALID_MSG instead of working on freed parts. This must hold in the optimised build, where
// the compiler drops stores into an object whose lifetime is ending.
#include <gtest/gtest.h>

#include <functional>

#include "containers/pool.h"
#include "ems/message.h"
#include "msg/msg.h"
#include "msg_test_util.h"

namespace ems::testing {
namespace {

TEST(DestroyedMessage, EveryOperationOnItsHandleAnswersInvalidMessage) {
  struct Case {
    const char* what;
    std::function<emsMsg()> make;
  } cases[] = {
      {"message",
       [] {
         emsMsg m = nullptr;
         EXPECT_EQ(emsMsg_Create(&m), EMS_OK);
         return m;
       }},
      {"text message with a property",
       [] {
         emsTextMsg m = nullptr;
         EXPECT_EQ(emsTextMsg_Create(&m), EMS_OK);
         EXPECT_EQ(emsTextMsg_SetText(m, "body"), EMS_OK);
         EXPECT_EQ(emsMsg_SetStringProperty(m, "p", "v"), EMS_OK);
         return m;
       }},
      {"map message",
       [] {
         emsMapMsg m = nullptr;
         EXPECT_EQ(emsMapMsg_Create(&m), EMS_OK);
         EXPECT_EQ(emsMapMsg_SetString(m, "k", "v"), EMS_OK);
         return m;
       }},
      {"received message",
       [] {
         emsTextMsg sent = nullptr;
         EXPECT_EQ(emsTextMsg_Create(&sent), EMS_OK);
         EXPECT_EQ(emsTextMsg_SetText(sent, "wire"), EMS_OK);
         const Bytes frame = Frame(sent);
         emsMsg_Destroy(sent);
         emsMsg m = nullptr;
         EXPECT_EQ(emsMsg_CreateFromBytes(&m, frame.data(), static_cast<ems_int>(frame.size())), EMS_OK);
         return m;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    emsMsg m = c.make();
    ASSERT_NE(m, nullptr);
    // Pooled records keep their memory after destruction, so looking at a stale handle is safe.
    ASSERT_TRUE(_emsPool::IsPooled(m));
    ASSERT_EQ(emsMsg_Destroy(m), EMS_OK);

    EXPECT_EQ(emsMsg_Destroy(m), EMS_INVALID_MSG);
    EXPECT_EQ(emsMsg_SetIntProperty(m, "x", 1), EMS_INVALID_MSG);
    ems_int value = 0;
    EXPECT_EQ(emsMsg_GetIntProperty(m, "x", &value), EMS_INVALID_MSG);
    emsMsgType type = EMS_MESSAGE;
    EXPECT_EQ(emsMsg_GetBodyType(m, &type), EMS_INVALID_MSG);
    const char* text = nullptr;
    EXPECT_EQ(emsTextMsg_GetText(m, &text), EMS_INVALID_MSG);
  }
}

}  // namespace
}  // namespace ems::testing
