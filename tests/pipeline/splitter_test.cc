/*
 * Tests the splitter, which copies each value from one bounded input queue to every output queue.
 * It keeps input order, and outputs come in the order SetOutput added them. Each test polls the
 * queues, because the splitter forwards on its own task. Small queues, filled beforehand, make
 * that task block on a send. This shows that each output is offered a value only after the
 * previous output took it. It also shows that Stop, or destroying the splitter, ends the task even
 * while it is blocked.
 */
#include "pipeline/splitter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "logging/capture.h"

namespace quarion::pipeline {
namespace {

using namespace std::chrono_literals;
using Queue = util::BoundedQueue<int>;

// The next value of `q`, waiting at most 10 s.
std::optional<int> PopWithin(Queue& q) {
  // 1000 tries, 10 ms apart, give the 10 s limit.
  for (int i = 0; i < 1000; ++i) {
    if (auto v = q.TryPop()) return v;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

TEST(SplitterTest, ConstructionAndStartErrors) {
  auto bad = NewSplitter<int>("");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "name cannot be an empty string");

  auto s = NewSplitter<int>("Nearstop");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->GetName(), "Nearstop");
  EXPECT_EQ((*s)->GetInput(), nullptr);
  EXPECT_TRUE((*s)->GetOutputs().empty());
  // A non-empty error means Start failed; with no input set, it refuses to start.
  util::Error err = (*s)->Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "input channel cannot be nil");
}

TEST(SplitterTest, OutputsKeepCallOrder) {
  Queue a(1), b(1), c(1);
  auto s = std::move(NewSplitter<int>("x").value());
  // Each call appends, so a, then b and c, give {a, b, c}.
  EXPECT_FALSE(s->SetOutput(&a));
  EXPECT_FALSE(s->SetOutput(&b, &c));
  EXPECT_EQ(s->GetOutputs(), (std::vector<Queue*>{&a, &b, &c}));
}

TEST(SplitterTest, EveryOutputGetsEveryValueInInputOrder) {
  // The log must hold exactly the start and stop messages at info level, each tagged with the
  // pipeline package.
  logging::testing::CaptureLog capture(logging::Level::kInfo);
  Queue in(100), a(100), b(100);
  auto s = std::move(NewSplitter<int>("Nearstop").value());
  s->SetInput(&in);
  s->SetOutput(&a, &b);
  ASSERT_FALSE(s->Start());
  for (int i = 0; i < 50; ++i) in.Push(i);
  // Capacity 100 lets both outputs take all 50 values without blocking.
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(PopWithin(a), i);
    EXPECT_EQ(PopWithin(b), i);
  }
  s->Stop();
  std::vector<std::string> msgs;
  for (const auto& r : capture.Json()) {
    msgs.push_back(r["message"]);
    EXPECT_EQ(r["package"], "pipeline");
  }
  EXPECT_EQ(msgs, (std::vector<std::string>{"Starting splitter Nearstop", "Stopping splitter Nearstop"}));
}

TEST(SplitterTest, FullFirstOutputHoldsBackTheOnesBehindIt) {
  Queue in(100), a(1), b(100);
  // With capacity 1, A is now full, so the task blocks sending 7 to A.
  a.Push(-1);  // A is full
  auto s = std::move(NewSplitter<int>("x").value());
  s->SetInput(&in);
  s->SetOutput(&a, &b);
  ASSERT_FALSE(s->Start());
  in.Push(7);
  std::this_thread::sleep_for(100ms);
  // After 100 ms, B is still empty: the task waits on A before it offers the value to B.
  EXPECT_EQ(b.size(), 0u);  // B is only offered the value once A took it
  // Popping -1 frees A; the task then gives 7 to A, then to B.
  EXPECT_EQ(a.TryPop(), -1);
  EXPECT_EQ(PopWithin(b), 7);
  EXPECT_EQ(a.TryPop(), 7);
  s->Stop();
}

TEST(SplitterTest, NothingIsForwardedAfterStop) {
  Queue in(100), a(100);
  auto s = std::move(NewSplitter<int>("x").value());
  s->SetInput(&in);
  s->SetOutput(&a);
  ASSERT_FALSE(s->Start());
  in.Push(1);
  EXPECT_EQ(PopWithin(a), 1);
  s->Stop();  // returns once the task has ended
  in.Push(2);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(a.size(), 0u);
  // The 2 is still in the input: after Stop, nothing is taken from it.
  EXPECT_EQ(in.size(), 1u);
  s->Stop();  // again: harmless
}

TEST(SplitterTest, StopEndsASendBlockedOnAFullOutput) {
  Queue in(100), a(1), b(100);
  a.Push(-1);
  auto s = std::move(NewSplitter<int>("x").value());
  s->SetInput(&in);
  s->SetOutput(&a, &b);
  ASSERT_FALSE(s->Start());
  in.Push(7);
  while (in.size() != 0) std::this_thread::sleep_for(1ms);  // the task holds 7, blocked on A
  s->Stop();  // must not hang
  // The held 7 is dropped: A keeps only -1, and B never gets it.
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(b.size(), 0u);
}

TEST(SplitterTest, DestructionWithoutStopEndsTheTask) {
  Queue in(100), a(100);
  {
    auto s = std::move(NewSplitter<int>("x").value());
    s->SetInput(&in);
    s->SetOutput(&a);
    ASSERT_FALSE(s->Start());
    ASSERT_FALSE(s->Start());  // a second start does not start a second task
    in.Push(1);
    EXPECT_EQ(PopWithin(a), 1);
  }
  // Destroying the splitter at the end of the scope ended its task, so this 2 is not forwarded.
  in.Push(2);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(a.size(), 0u);
}

}  // namespace
}  // namespace quarion::pipeline
