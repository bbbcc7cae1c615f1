// PollLoop against the waiting interface's cases (tests/support/loop_cases),
// driven by run() on the test's thread, and what is its own: its workers
// are the calling thread.
#include "core/poll_loop.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "support/loop_cases.hpp"

namespace tarvex {
namespace {

namespace cases = testsupport::loopcases;

TEST(PollLoop, WaitsEndWithWhatTheDescriptorSays) {
  // With SIGPIPE ignored, a write to a pipe without a reader fails with EPIPE instead of ending
  // the test process.
  std::signal(SIGPIPE, SIG_IGN);
  for (const auto& c : cases::kWaitCases) {
    SCOPED_TRACE(c.name);
    PollLoop loop;
    EXPECT_EQ(loop.run(cases::waitEnds(loop, c)), c.want);
  }
}

TEST(PollLoop, DeadlinesFireOnceWhenTheirTimeComesUnlessMovedOrEnded) {
  for (const auto& c : cases::deadlineCases()) {
    SCOPED_TRACE(c.name);
    PollLoop loop;
    cases::Fired f = loop.run(cases::deadlineFires(loop, c));
    EXPECT_EQ(f.fires, c.wantFires);
    // Only a lower bound is checked, since a busy machine may run a deadline late but it must not
    // run early.
    if (c.wantFires > 0) {
      EXPECT_GE(f.firstAtMs, c.wantFirstAtLeastMs);
    }
  }
}

// Ending a wait only queues its waiter in ready_; turn() resumes it later. So the action finishes
// before either task goes on, and the queue keeps the order in which the waits ended.
TEST(PollLoop, WaitsGoOnAfterTheActionThatEndedThemInTheOrderTheyEnded) {
  for (bool secondFirst : {false, true}) {
    SCOPED_TRACE(secondFirst ? "second ended first" : "first ended first");
    PollLoop loop;
    cases::Trace want = {"action begins", "action ends",
                         secondFirst ? "second goes on" : "first goes on",
                         secondFirst ? "first goes on" : "second goes on"};
    EXPECT_EQ(loop.run(cases::resumeOrder(loop, secondFirst)), want);
  }
}

TEST(PollLoop, ATaskDestroyedWhileItWaitsNeverGoesOn) {
  // In the same round the ended wait may already have an entry in ready_. The watch's destructor
  // blanks such entries and turn() skips them, so a destroyed coroutine is not resumed.
  for (bool sameRound : {false, true}) {
    SCOPED_TRACE(sameRound ? "destroyed in the round its wait ended" : "destroyed before");
    PollLoop loop;
    EXPECT_EQ(loop.run(cases::destroyedWhileWaiting(loop, sameRound)),
              (cases::Trace{"first goes on", "second gone"}));
  }
}

TEST(PollLoop, BytesThereAreReadWithoutWaitingAndLaterOnesAfterAWait) {
  PollLoop loop;
  EXPECT_EQ(loop.run(cases::readsWhatIsThere(loop)), cases::kReadsWhatIsThere);
}

// Each job appends its digit to order: 0 becomes 1, then 12; the reverse order would give 21. The
// lambdas may refer to order because it lives in the coroutine's frame, which stays while the task
// is suspended.
Task<bool> offloadsTwice(Loop& loop, std::thread::id& ran) {
  int order = 0;
  co_await loop.offload([&] {
    ran = std::this_thread::get_id();
    order = order * 10 + 1;
  });
  co_await loop.offload([&] { order = order * 10 + 2; });
  co_return order == 12;
}

TEST(PollLoop, WorkRunsOnTheCallingThreadInOrder) {
  PollLoop loop;
  std::thread::id ran;
  EXPECT_TRUE(loop.run(offloadsTwice(loop, ran)));
  // runOnWorker calls the function directly and only then queues the task, so both jobs run on the
  // thread that called run().
  EXPECT_EQ(ran, std::this_thread::get_id());
}

}  // namespace
}  // namespace tarvex
