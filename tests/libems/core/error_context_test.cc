/*
 * Tests the per-thread error record that emsErrorContext handles give access to: creating and
 * closing contexts, reading the last text and trace, and what _emsLocalErrorString_Write and the
 * clear helpers store. Create on one thread returns the same handle each time, and Close drops one
 * reference. Writes go to the calling thread's record. The first text of a call is kept, and each
 * write appends its function name to the trace, innermost first. Tests clear the storage after
 * Create so that earlier writes on the same thread do not show.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/error.h"
#include "core/frame.h"
#include "core/library.h"
#include "ems/error_context.h"

namespace {

using ems::_emsLocalErrorStorage_Clear;
using ems::_emsLocalErrorString_Write;

// Passes handle 0 to read the calling thread's own context. A null result becomes an empty string,
// so comparisons never dereference null.
std::string LastText() {
  const char* text = nullptr;
  EXPECT_EQ(emsErrorContext_GetLastErrorString(0, &text), EMS_OK);
  return text != nullptr ? text : "";
}

// Each trace line is one recorded function name followed by a line feed.
std::string LastTrace() {
  const char* text = nullptr;
  EXPECT_EQ(emsErrorContext_GetLastErrorStackTrace(0, &text), EMS_OK);
  return text != nullptr ? text : "";
}

// Texts begin with a timestamp, so tests match only the tail. The size check comes first so the
// unsigned offset cannot wrap when tail is longer than s.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(ErrorContext, SameThreadGetsSameHandle) {
  emsErrorContext a = 0, b = 0;
  ASSERT_EQ(emsErrorContext_Create(&a), EMS_OK);
  ASSERT_EQ(emsErrorContext_Create(&b), EMS_OK);
  EXPECT_EQ(a, b);
  // Issued handles are checked to lie above 1000, well apart from 0, which stands for the current
  // thread's context.
  EXPECT_GT(a, 1000u);
  EXPECT_EQ(emsErrorContext_Close(b), EMS_OK);  // one reference stays
  const char* text = nullptr;
  // A and b are the same handle, so after one Close it still answers with a non-null text.
  EXPECT_EQ(emsErrorContext_GetLastErrorString(a, &text), EMS_OK);
  EXPECT_NE(text, nullptr);
}

TEST(ErrorContext, NullOutParameters) {
  EXPECT_EQ(emsErrorContext_Create(nullptr), EMS_INVALID_ARG);
  emsErrorContext ctx = 0;
  ASSERT_EQ(emsErrorContext_Create(&ctx), EMS_OK);
  EXPECT_EQ(emsErrorContext_GetLastErrorString(ctx, nullptr), EMS_INVALID_ARG);
  EXPECT_EQ(emsErrorContext_GetLastErrorStackTrace(ctx, nullptr), EMS_INVALID_ARG);
}

TEST(ErrorContext, ThreadWithoutContextReadsNothing) {
  // A fresh thread has never called Create. Reads fail with EMS_NOT_INITIALIZED and reset the out
  // pointer to null, which the preset "x" makes visible.
  std::thread([] {
    const char* text = "x";
    EXPECT_EQ(emsErrorContext_GetLastErrorString(0, &text), EMS_NOT_INITIALIZED);
    EXPECT_EQ(text, nullptr);
    text = "x";
    EXPECT_EQ(emsErrorContext_GetLastErrorStackTrace(0, &text), EMS_NOT_INITIALIZED);
    EXPECT_EQ(text, nullptr);
    // Recording on a thread without a context is harmless and records nothing.
    _emsLocalErrorString_Write("f", "%s", "text");
  }).join();
}

TEST(ErrorContext, OtherThreadsHandleIsRefusedAndTextsDoNotLeak) {
  emsErrorContext mine = 0;
  ASSERT_EQ(emsErrorContext_Create(&mine), EMS_OK);
  // The main thread's record persists across tests, so it is emptied after Create.
  _emsLocalErrorStorage_Clear();
  _emsLocalErrorString_Write("mineFunc", "main thread failure %d", 1);

  emsErrorContext theirs = 0;
  std::string their_text, their_trace, read_mine_text;
  ems_status read_mine = EMS_OK;
  // The worker creates its own context, so it gets a different handle and a separate record.
  std::thread t([&] {
    ASSERT_EQ(emsErrorContext_Create(&theirs), EMS_OK);
    _emsLocalErrorStorage_Clear();
    _emsLocalErrorString_Write("theirFunc", "worker failure");
    their_text = LastText();
    their_trace = LastTrace();
    const char* text = nullptr;
    // Reading another thread's handle is refused with EMS_INVALID_ARG and a fixed text, not the
    // other thread's record.
    read_mine = emsErrorContext_GetLastErrorString(mine, &text);
    read_mine_text = text != nullptr ? text : "";
    EXPECT_EQ(emsErrorContext_Close(theirs), EMS_OK);
  });
  t.join();

  EXPECT_NE(theirs, mine);
  EXPECT_TRUE(EndsWith(their_text, ": worker failure")) << their_text;
  EXPECT_EQ(their_trace, "theirFunc\n");
  EXPECT_EQ(read_mine, EMS_INVALID_ARG);
  EXPECT_EQ(read_mine_text, "Invalid emsErrorContext");

  // The worker's writes left the main thread's text and trace untouched.
  EXPECT_TRUE(EndsWith(LastText(), ": main thread failure 1")) << LastText();
  EXPECT_EQ(LastTrace(), "mineFunc\n");
  const char* text = nullptr;
  // The worker's handle was never this thread's, and it was closed before the worker exited, so it
  // is refused the same way.
  EXPECT_EQ(emsErrorContext_GetLastErrorString(theirs, &text), EMS_INVALID_ARG);
  EXPECT_STREQ(text, "Invalid emsErrorContext");
}

TEST(ErrorContext, CloseRefusesZeroAndOtherKinds) {
  EXPECT_EQ(emsErrorContext_Close(0), EMS_INVALID_ARG);
  // Zero, and a value never handed out as a context, are both refused with EMS_INVALID_ARG.
  EXPECT_EQ(emsErrorContext_Close(4000000000u), EMS_INVALID_ARG);
}

TEST(ErrorContext, ClosedContextIsGoneAndANewOneCanBeMade) {
  // A fresh thread holds exactly one reference, so this Close is the last. After it the handle is
  // refused, handle 0 reads as uninitialised, and a new Create yields another handle.
  std::thread([] {
    emsErrorContext ctx = 0;
    ASSERT_EQ(emsErrorContext_Create(&ctx), EMS_OK);
    ASSERT_EQ(emsErrorContext_Close(ctx), EMS_OK);
    EXPECT_EQ(emsErrorContext_Close(ctx), EMS_INVALID_ARG);
    const char* text = "x";
    EXPECT_EQ(emsErrorContext_GetLastErrorString(0, &text), EMS_NOT_INITIALIZED);
    emsErrorContext again = 0;
    ASSERT_EQ(emsErrorContext_Create(&again), EMS_OK);
    EXPECT_NE(again, ctx);
    EXPECT_EQ(emsErrorContext_Close(again), EMS_OK);
  }).join();
}

TEST(ErrorRecording, FirstTextOfACallIsKeptAndTraceRunsInnermostFirst) {
  emsErrorContext ctx = 0;
  ASSERT_EQ(emsErrorContext_Create(&ctx), EMS_OK);
  _emsLocalErrorStorage_Clear();
  // The first write of a call sets the text. The later writes below only add their names to the
  // trace.
  _emsLocalErrorString_Write("_inner", "first failure %s", "here");
  _emsLocalErrorString_Write("_middle", "second failure");
  // A null function name is recorded as "(unknown)".
  _emsLocalErrorString_Write(nullptr, nullptr);
  // A null format records just the name, which is how an outer operation marks the trace.
  _emsLocalErrorString_Write("emsOuter_Op", nullptr);
  std::string text = LastText();
  EXPECT_TRUE(EndsWith(text, ": first failure here")) << text;
  // The text starts with the local time, "YYYY-MM-DD hh:mm:ss: ".
  ASSERT_GE(text.size(), 21u);
  // Positions 4, 7, 10 and 13 hold the date and time separators, and 19 and 20 hold the ": "
  // before the message.
  EXPECT_EQ(text[4], '-');
  EXPECT_EQ(text[7], '-');
  EXPECT_EQ(text[10], ' ');
  EXPECT_EQ(text[13], ':');
  EXPECT_EQ(text.substr(19, 2), ": ");
  EXPECT_EQ(LastTrace(), "_inner\n_middle\n(unknown)\nemsOuter_Op\n");

  // Clearing the whole storage empties both the text and the trace.
  _emsLocalErrorStorage_Clear();
  EXPECT_EQ(LastText(), "");
  EXPECT_EQ(LastTrace(), "");
}

TEST(ErrorRecording, ClearingTheTextKeepsTheTrace) {
  emsErrorContext ctx = 0;
  ASSERT_EQ(emsErrorContext_Create(&ctx), EMS_OK);
  _emsLocalErrorStorage_Clear();
  _emsLocalErrorString_Write("a", "old");
  // Empties only the text. The next write counts as first again and sets "new", while the trace
  // keeps "a".
  ems::_emsLocalErrorString_Clear();
  EXPECT_EQ(LastText(), "");
  _emsLocalErrorString_Write("b", "new");
  EXPECT_TRUE(EndsWith(LastText(), ": new"));
  EXPECT_EQ(LastTrace(), "a\nb\n");
}

TEST(ErrorRecording, TraceStopsGrowingAtItsCap) {
  emsErrorContext ctx = 0;
  ASSERT_EQ(emsErrorContext_Create(&ctx), EMS_OK);
  _emsLocalErrorStorage_Clear();
  // 99 characters + line feed = 100 per line; 51 lines make 5100 characters.
  const std::string name(99, 'n');
  for (int i = 0; i < 51; ++i) _emsLocalErrorString_Write(name.c_str(), nullptr);
  ASSERT_EQ(LastTrace().size(), 5100u);
  // 5100 + 18 + 1 = 5119 still fits; one more character would not.
  _emsLocalErrorString_Write(std::string(18, 'x').c_str(), nullptr);
  EXPECT_EQ(LastTrace().size(), 5119u);
  // A line that does not fit whole is dropped, not cut short, so 5119 is as long as the trace
  // gets.
  _emsLocalErrorString_Write("y", nullptr);
  EXPECT_EQ(LastTrace().size(), 5119u);
  EXPECT_TRUE(EndsWith(LastTrace(), std::string(18, 'x') + "\n"));

  _emsLocalErrorStorage_Clear();
  for (int i = 0; i < 51; ++i) _emsLocalErrorString_Write(name.c_str(), nullptr);
  _emsLocalErrorString_Write(std::string(19, 'z').c_str(), nullptr);  // 5120 would not fit
  // None of the 19 z's or their line feed is appended: the cap refuses whole lines.
  EXPECT_EQ(LastTrace().size(), 5100u);
}

TEST(ErrorRecording, LongTextIsCut) {
  emsErrorContext ctx = 0;
  ASSERT_EQ(emsErrorContext_Create(&ctx), EMS_OK);
  _emsLocalErrorStorage_Clear();
  const std::string huge(20000, 'q');
  _emsLocalErrorString_Write("f", "%s", huge.c_str());
  // The 20000-character message is cut so that the whole text, timestamp included, is 5118
  // characters.
  EXPECT_EQ(LastText().size(), 5118u);
}

}  // namespace
