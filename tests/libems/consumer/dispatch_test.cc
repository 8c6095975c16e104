// The dispatch of a received message frame: the consumer ids it lists are read from their own
// section only; a frame whose count runs past that section is refused.
#include <gtest/gtest.h>

#include "conn/connection.h"
#include "ems/message.h"
#include "msg/msg.h"
#include "wire/byte_order.h"
#include "../wire/msg_test_util.h"

namespace {

using ems::testing::Bytes;

// A text message frame followed by `tail` (raw sections), its length field fixed up.
Bytes MessageFrameWith(const Bytes& tail) {
  emsMsgRecord* m = nullptr;
  EXPECT_EQ(ems::_emsMsg_createWithType(&m, ems::kFrameTextMsg), EMS_OK);
  EXPECT_EQ(emsTextMsg_SetText(m, "listed"), EMS_OK);
  Bytes frame = ems::testing::Frame(m);
  emsMsg_Destroy(m);
  frame.insert(frame.end(), tail.begin(), tail.end());
  ems::_ems_set_int(frame.data(), static_cast<uint32_t>(frame.size()));
  return frame;
}

TEST(Dispatch, TheConsumerCountIsBoundedByItsSection) {
  struct Case {
    const char* what;
    Bytes tail;
    ems_status want;
  } cases[] = {
      {"one id, then the sequence section", {25, 0x00, 0x02, 0x01, 0x07, 26, 0x09}, EMS_OK},
      {"room left over in the section", {25, 0x00, 0x03, 0x01, 0x07, 0x55, 26, 0x09}, EMS_OK},
      // The second id would be read from the sequence section (0x1A is a valid var-long: 26).
      {"count past the section", {25, 0x00, 0x02, 0x02, 0x07, 26, 0x09}, EMS_EXCEPTION},
      {"no room for the count", {25, 0x00, 0x00, 26, 0x09}, EMS_EXCEPTION},
      {"id cut by the section's end", {25, 0x00, 0x02, 0x01, 0x80, 0x07, 26, 0x09}, EMS_EXCEPTION},
      {"negative count", {25, 0x00, 0x01, 0xF0, 26, 0x09}, EMS_EXCEPTION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ems::_emsConnection conn;  // no consumers: only the frame's reading is at stake
    const Bytes frame = MessageFrameWith(c.tail);
    EXPECT_EQ(ems::_emsConnection_dispatchMessage(&conn, frame.data(), static_cast<uint32_t>(frame.size()), 0), c.want);
  }
}

}  // namespace
