// Trace lines, message tracing of sent and received frames, and the message printer.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <vector>
#include <string>

#include "core/library.h"
#include "msg/print.h"
#include "msg_test_util.h"
#include "sys/thread.h"
#include "trace/trace.h"

namespace ems::testing {
namespace {

// The fixture switches TZ to UTC and calls tzset so the C library rereads it, which makes a zero
// delivery time print as "Thu Jan  1 00:00:00 1970". Afterwards it restores the old TZ, or unsets
// it if there was none.
class UtcZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz == nullptr ? "" : tz;
    // had_ tells an unset TZ apart from an empty one, which saved_ alone cannot do.
    had_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    // TearDown also puts back the trace state the tests change: tracing level 0, target 2, no
    // thread name, and the millisecond setting reset.
    _emsLink_TraceMsg(0);
    _emsLink_TraceMsgTarget(2);
    _emsCurrentThread_SetName(nullptr);
    _emsTrace_ResetMillisForTesting();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

// Builds a non-persistent text message "hi" addressed to queue "q"; kPrintedText is its printed
// form.
MsgPtr TextToQueue() {
  emsMsg m = nullptr;
  EXPECT_EQ(emsTextMsg_Create(&m), EMS_OK);
  EXPECT_EQ(emsTextMsg_SetText(m, "hi"), EMS_OK);
  EXPECT_EQ(emsMsg_SetDeliveryMode(m, EMS_NON_PERSISTENT), EMS_OK);
  _emsDestination* q = nullptr;
  EXPECT_EQ(_emsDestination_create(&q, EMS_QUEUE, const_cast<char*>("q"), true), EMS_OK);
  _emsMsg_setDestination(m, q);
  _emsDestination_Release(q);
  return MsgPtr(m);
}

// Priority 4 and the epoch delivery time appear even though the message sets neither of them.
constexpr const char* kPrintedText =
    "TextMessage={Header={ JMSDestination={QUEUE:'q'} JMSDeliveryMode={NON_PERSISTENT} JMSPriority={4} "
    "JMSDeliveryTime={Thu Jan  1 00:00:00 1970}} Properties={} Body={string:'hi'}";

using Printer = UtcZone;

TEST_F(Printer, TextMessageToAQueue) {
  auto m = TextToQueue();
  char buf[1024];
  ASSERT_EQ(emsMsg_PrintToBuffer(m.get(), buf, sizeof buf), EMS_OK);
  EXPECT_EQ(std::string(buf), kPrintedText);
  ::testing::internal::CaptureStdout();
  // Print writes the same text to stdout, followed by a newline.
  ASSERT_EQ(emsMsg_Print(m.get()), EMS_OK);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(kPrintedText) + "\n");
}

TEST_F(Printer, MapPropertiesAndValues) {
  emsMsg m = nullptr;
  ASSERT_EQ(emsMapMsg_Create(&m), EMS_OK);
  MsgPtr owned(m);
  ASSERT_EQ(emsMapMsg_SetBoolean(m, "off", EMS_FALSE), EMS_OK);
  ASSERT_EQ(emsMapMsg_SetString(m, "s", "v"), EMS_OK);
  ASSERT_EQ(emsMsg_SetIntProperty(m, "n", 5), EMS_OK);
  ASSERT_EQ(emsMsg_SetMessageID(m, "ID:7"), EMS_OK);
  char buf[1024];
  ASSERT_EQ(emsMsg_PrintToBuffer(m, buf, sizeof buf), EMS_OK);
  // Delivery mode shows PERSISTENT here because, unlike TextToQueue, this message does not set it.
  EXPECT_EQ(std::string(buf),
            "MapMessage={Header={ JMSDeliveryMode={PERSISTENT} JMSPriority={4} JMSMessageID={ID:7} "
            "JMSDeliveryTime={Thu Jan  1 00:00:00 1970}} Properties={\"n\"={int:5}} "
            "Body={\"off\"={boolean:false} \"s\"={string:'v'}}");
}

TEST_F(Printer, ControlFramesAndUnknownTypes) {
  struct Case {
    int32_t type;
    const char* text;
  };
  // Types 12 and 10 print with names, and any other type prints as _UNKNOWN_[type], including 200.
  // These control frames show no header, only Properties.
  const Case cases[] = {{12, "_INIT_CONNECTION_={Properties={} }"},
                        {10, "_RESPONSE_OK_={Properties={} }"},
                        {67, "_UNKNOWN_[67]={Properties={} }"},
                        {127, "_UNKNOWN_[127]={Properties={} }"},
                        {200, "_UNKNOWN_[200]={Properties={} }"}};
  for (const auto& c : cases) {
    emsMsgRecord* m = nullptr;
    // The rid 1 and priority 9 do not appear in the printed text.
    ASSERT_EQ(_emsMsg_createWithTypeRidPriority(&m, c.type, 1, 9), EMS_OK);
    MsgPtr owned(m);
    char buf[256];
    ASSERT_EQ(emsMsg_PrintToBuffer(m, buf, sizeof buf), EMS_OK);
    EXPECT_EQ(std::string(buf), c.text);
  }
}

TEST_F(Printer, SmallBufferStopsAtTheFirstPiece) {
  auto m = TextToQueue();
  char buf[40];
  // Forty bytes cannot hold even the first piece, so the buffer is left as an empty string. With
  // 120 bytes the output stops after the leading "TextMessage={Header={".
  EXPECT_EQ(emsMsg_PrintToBuffer(m.get(), buf, sizeof buf), EMS_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::string(buf), "");
  char mid[120];
  EXPECT_EQ(emsMsg_PrintToBuffer(m.get(), mid, sizeof mid), EMS_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::string(mid).rfind("TextMessage={Header={", 0), 0u);
  // A null message returns EMS_INVALID_MSG but still writes "{NULL}\n" into the buffer.
  EXPECT_EQ(emsMsg_PrintToBuffer(nullptr, mid, sizeof mid), EMS_INVALID_MSG);
  EXPECT_EQ(std::string(mid), "{NULL}\n");
}

using Tracing = UtcZone;

// Splits output into lines and replaces the time stamp at the start of a trace line with "<T>"
// or "<T.ms>", checking its form ("YYYY-MM-DD hh:mm:ss" and optionally ".mmm").
std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const char* form = "dddd-dd-dd dd:dd:dd";
    // Requiring more than 20 characters keeps the reads of line[19] and line[20] in range, since
    // the stamp fills indices 0 to 18.
    bool stamped = line.size() > 20;
    for (size_t i = 0; stamped && form[i] != '\0'; ++i) {
      stamped = form[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == form[i];
    }
    if (stamped) {
      // ".mmm " fills indices 19 to 23. For example, "...dd:dd:dd.123 [EMS]: x" becomes "<T.ms>
      // [EMS]: x". A stamped line that matches neither form is kept as it is.
      bool millis = line[19] == '.' && line.size() > 24 && std::isdigit(static_cast<unsigned char>(line[20])) &&
                    std::isdigit(static_cast<unsigned char>(line[21])) &&
                    std::isdigit(static_cast<unsigned char>(line[22])) && line[23] == ' ';
      if (millis) {
        line = "<T.ms> " + line.substr(24);
      } else if (line[19] == ' ') {
        line = "<T> " + line.substr(20);
      }
    }
    lines.push_back(line);
  }
  return lines;
}

TEST_F(Tracing, ClientTraceLine) {
  ::testing::internal::CaptureStderr();
  // Levels 2 and 7 land on stderr and level 0 prints nothing. Once the thread is named "R", lines
  // carry "[R]" after the stamp.
  _emsClientTrace(2, "Producer Close conn=%lld", 12LL);
  _emsClientTrace(0, "never written");
  _emsCurrentThread_SetName("R");
  _emsClientTrace(7, "from %s", "R");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Lines(err), (std::vector<std::string>{"<T.ms> [EMS]: [C] Producer Close conn=12", "<T.ms> [R] [EMS]: [C] from R"}))
      << err;
  ::testing::internal::CaptureStdout();
  // Level 1 goes to stdout instead.
  _emsClientTrace(1, "to stdout");
  EXPECT_EQ(Lines(::testing::internal::GetCapturedStdout()), (std::vector<std::string>{"<T.ms> [R] [EMS]: [C] to stdout"}));
  // Once the server turns milliseconds off they stay off.
  _emsTrace_SetDoMillis(false);
  // The call with true is deliberate. It shows that milliseconds switched off are not switched
  // back on.
  _emsTrace_SetDoMillis(true);
  ::testing::internal::CaptureStderr();
  _emsClientTrace(2, "plain");
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Lines(err), (std::vector<std::string>{"<T> [R] [EMS]: [C] plain"})) << err;
}

TEST_F(Tracing, OneSentAndOneReceivedFrame) {
  auto m = TextToQueue();
  Bytes frame = Frame(m.get());
  // Target 1 sends message traces to stdout.
  _emsLink_TraceMsgTarget(1);
  ::testing::internal::CaptureStdout();
  // Turning on level 3 first prints the ENABLING banner as its own line.
  _emsLink_TraceMsg(3);
  _emsTrace_MsgOut("Server-1", m.get());
  _emsTrace_MsgIn("Server-1", frame.data(), static_cast<uint32_t>(frame.size()));
  // A ping with a null server prints "[MSG IN]" with no name and "_PING_" as the body.
  _emsTrace_Ping(nullptr, true);
  const uint8_t junk[] = {0, 0, 0, 3, 1, 2, 3};
  // This frame does not decode, so the trace prints the "Unrecognized object" line in place of a
  // message.
  _emsTrace_MsgIn("Server-1", junk, sizeof junk);
  std::string out = ::testing::internal::GetCapturedStdout();
  // The received copy shows its delivery count property; the rest prints the same.
  std::string printed_in = kPrintedText;
  // 13 is the length of "Properties={}".
  printed_in.replace(printed_in.find("Properties={}"), 13, "Properties={\"JMSXDeliveryCount\"={int:1}}");
  EXPECT_EQ(Lines(out), (std::vector<std::string>{
                            "-=* ENABLING MESSAGE TRACING: 3 *=-",
                            "<T.ms> [EMS]: [C] [MSG OUT] Server-1",
                            std::string("     ") + kPrintedText,
                            "<T.ms> [EMS]: [C] [MSG IN] Server-1",
                            "     " + printed_in,
                            "<T.ms> [EMS]: [C] [MSG IN]",
                            "     _PING_",
                            "<T.ms> [EMS]: [C] [MSG IN] Server-1",
                            "     Unrecognized object, can not print it... status is Exception.",
                        }))
      << out;
  // The output must end with a newline, which Lines does not show.
  EXPECT_EQ(out.back(), '\n');
}

TEST_F(Tracing, OutgoingOnlyFromTheLibrarySettings) {
  auto m = TextToQueue();
  Bytes frame = Frame(m.get());
  // The library settings are shared process-wide, so the mode and target are saved here and put
  // back right after the capture.
  _emsx& s = Settings();
  const int32_t saved_mode = s.msgTraceInOut.load();
  const int32_t saved_target = s.msgTraceTarget.load();
  s.msgTraceInOut.store(2);
  s.msgTraceTarget.store(0);
  ::testing::internal::CaptureStderr();
  // Applying mode 2 with target 0 puts the banner at the start of stderr and traces only the
  // outgoing message.
  _emsTrace_ApplySettings();
  _emsTrace_MsgIn("Server-2", frame.data(), static_cast<uint32_t>(frame.size()));
  _emsTrace_MsgOut("Server-2", m.get());
  std::string err = ::testing::internal::GetCapturedStderr();
  s.msgTraceInOut.store(saved_mode);
  s.msgTraceTarget.store(saved_target);
  EXPECT_EQ(err.rfind("-=* ENABLING MESSAGE TRACING: 2 *=-\n", 0), 0u) << err;
  EXPECT_NE(err.find("[MSG OUT] Server-2\n     TextMessage={"), std::string::npos) << err;
  EXPECT_EQ(err.find("[MSG IN]"), std::string::npos) << err;
}

TEST_F(Tracing, OtherLevelsSwitchItOff) {
  auto m = TextToQueue();
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // With level 4, neither the outgoing message nor the ping writes anything to either stream.
  _emsLink_TraceMsg(4);
  _emsTrace_MsgOut("Server-3", m.get());
  _emsTrace_Ping("Server-3", false);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(Tracing, TraceFile) {
  std::string path = ::testing::TempDir() + "ems_trace_file_test.log";
  // Removes any file left by an earlier run, so the contents checked below come only from this
  // test.
  std::remove(path.c_str());
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(_emsClientTrace_setTraceFile(path.c_str()), EMS_OK);
  // A second path while a file is set fails with EMS_ILLEGAL_STATE, and the "already been set"
  // notice goes into the file. The level-1 line also goes to the file, and passing null closes it,
  // so nothing reaches stderr.
  EXPECT_EQ(_emsClientTrace_setTraceFile("/tmp/other.log"), EMS_ILLEGAL_STATE);
  _emsClientTrace(1, "into the file");
  ASSERT_EQ(_emsClientTrace_setTraceFile(nullptr), EMS_OK);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  FILE* f = std::fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[4096] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string text(buf, n);
  EXPECT_NE(text.find("ems_setTraceFile invoked with fileName=" + path), std::string::npos) << text;
  EXPECT_NE(text.find("The trace file has already been set to: " + path), std::string::npos) << text;
  EXPECT_NE(text.find("[EMS]: [C] into the file"), std::string::npos) << text;
  EXPECT_NE(text.find("ems_setTraceFile invoked with fileName=null"), std::string::npos) << text;
  // A path in a directory that does not exist fails with EMS_IO_FAILED.
  EXPECT_EQ(_emsClientTrace_setTraceFile("/nonexistent-dir/x.log"), EMS_IO_FAILED);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace ems::testing
