// EventLoop against the waiting interface's cases (tests/support/loop_cases),
// each run on a fresh loop on the test's thread until its task ends, and
// what is its own: work offloaded to workers, functions posted from other
// threads, and watches kept registered between two owners.
#include "http/event_loop.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <thread>
#include <vector>

#include "support/loop_cases.hpp"

namespace tarvex::http {
namespace {

namespace cases = testsupport::loopcases;
using namespace std::chrono_literals;

WorkerPool& workers() {
  static auto pool = WorkerPool::Create(WorkerOptions{});
  return **pool;
}

std::unique_ptr<EventLoop> makeLoop() {
  auto loop = EventLoop::Create(workers());
  EXPECT_TRUE(loop) << loop.error().message;
  return loop ? std::move(*loop) : nullptr;
}

// Runs task on loop, on this thread, until it ends (20 s at most); its
// value, or none when it did not end.
template <typename T>
std::optional<T> drive(EventLoop& loop, Task<T> task) {
  task.onDone([](void* l) { static_cast<EventLoop*>(l)->stop(); }, &loop);
  auto guard = loop.deadline([&loop] { loop.stop(); });
  guard->after(20s);
  task.start();
  loop.run();
  if (!task.done()) return std::nullopt;
  return task.result();
}

TEST(EventLoop, WaitsEndWithWhatTheDescriptorSays) {
  std::signal(SIGPIPE, SIG_IGN);
  for (const auto& c : cases::kWaitCases) {
    SCOPED_TRACE(c.name);
    auto loop = makeLoop();
    ASSERT_TRUE(loop);
    EXPECT_EQ(drive(*loop, cases::waitEnds(*loop, c)), c.want);
  }
}

TEST(EventLoop, DeadlinesFireOnceWhenTheirTimeComesUnlessMovedOrEnded) {
  for (const auto& c : cases::deadlineCases()) {
    SCOPED_TRACE(c.name);
    auto loop = makeLoop();
    ASSERT_TRUE(loop);
    auto f = drive(*loop, cases::deadlineFires(*loop, c));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->fires, c.wantFires);
    if (c.wantFires > 0) {
      EXPECT_GE(f->firstAtMs, c.wantFirstAtLeastMs);
    }
  }
}

TEST(EventLoop, WaitsGoOnAfterTheActionThatEndedThemInTheOrderTheyEnded) {
  for (bool secondFirst : {false, true}) {
    SCOPED_TRACE(secondFirst ? "second ended first" : "first ended first");
    auto loop = makeLoop();
    ASSERT_TRUE(loop);
    cases::Trace want = {"action begins", "action ends",
                         secondFirst ? "second goes on" : "first goes on",
                         secondFirst ? "first goes on" : "second goes on"};
    EXPECT_EQ(drive(*loop, cases::resumeOrder(*loop, secondFirst)), want);
  }
}

TEST(EventLoop, ATaskDestroyedWhileItWaitsNeverGoesOn) {
  for (bool sameRound : {false, true}) {
    SCOPED_TRACE(sameRound ? "destroyed in the round its wait ended" : "destroyed before");
    auto loop = makeLoop();
    ASSERT_TRUE(loop);
    EXPECT_EQ(drive(*loop, cases::destroyedWhileWaiting(*loop, sameRound)),
              (cases::Trace{"first goes on", "second gone"}));
  }
}

// Edge-triggered: the loop remembers what the last event said, so bytes
// already there are read without a new event.
TEST(EventLoop, BytesThereAreReadWithoutWaitingAndLaterOnesAfterAWait) {
  auto loop = makeLoop();
  ASSERT_TRUE(loop);
  EXPECT_EQ(drive(*loop, cases::readsWhatIsThere(*loop)), std::string(cases::kReadsWhatIsThere));
}

Task<bool> offloads(Loop& loop, std::thread::id& ranOn) {
  co_await loop.offload([&] { ranOn = std::this_thread::get_id(); });
  co_return true;
}

// Offloaded work runs on a worker; the task goes on on the loop's thread.
TEST(EventLoop, OffloadedWorkRunsOnAWorkerAndTheTaskGoesOnOnTheLoop) {
  auto loop = makeLoop();
  ASSERT_TRUE(loop);
  std::thread::id ranOn, wentOnOn;
  auto task = [&]() -> Task<bool> {
    bool ok = co_await offloads(*loop, ranOn);
    wentOnOn = std::this_thread::get_id();
    co_return ok;
  };
  EXPECT_EQ(drive(*loop, task()), true);
  EXPECT_NE(ranOn, std::thread::id());
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_EQ(wentOnOn, std::this_thread::get_id());
}

// Functions posted from other threads run on the loop's thread, each
// thread's in the order it posted them.
TEST(EventLoop, PostedFunctionsRunOnTheLoopInTheOrderPosted) {
  auto loop = makeLoop();
  ASSERT_TRUE(loop);
  constexpr int kThreads = 3, kEach = 2000;
  std::vector<int> seen[kThreads];  // the loop's thread only
  bool offLoop = false;
  int finished = 0;
  const auto loopThread = std::this_thread::get_id();
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        loop->post([&, t, i] {
          if (std::this_thread::get_id() != loopThread) offLoop = true;
          seen[t].push_back(i);
          if (i == kEach - 1 && ++finished == kThreads) loop->stop();
        });
      }
    });
  }
  auto guard = loop->deadline([&] { loop->stop(); });
  guard->after(20s);
  loop->run();
  for (auto& p : posters) p.join();
  EXPECT_FALSE(offLoop);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kEach)) << t;
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i) << t;
  }
}

// A watch kept registered with its loop between two owners: the same loop
// takes it back, with what its events said meanwhile (bytes written while
// it was kept are read at once); another loop gets nothing; ended from
// another thread while its loop serves, it leaves the loop serving.
Task<std::string> keepsAWatch(EventLoop& loop, EventLoop& other) {
  cases::Pipe p;
  auto w = loop.watch(p.r);
  if (!w) co_return "no watch";
  std::unique_ptr<RetainedWatch> kept = loop.keep(std::move(*w));
  if (!kept) co_return "not kept";
  p.put("a");
  // A round of the loop, in which the byte's event comes.
  co_await loop.offload([] {});
  std::string got;
  if (kept->resume(other) == nullptr) got += "none elsewhere|";
  std::unique_ptr<Watch> back = kept->resume(loop);
  if (!back) co_return got + "not back";
  char buf[8];
  auto guard = loop.deadline([&] { back->cancel(); });
  guard->after(2s);
  ssize_t n = co_await back->readSome(buf);
  if (n <= 0) co_return got + "read " + std::to_string(n);
  got.append(buf, static_cast<size_t>(n)).append("|");

  kept = loop.keep(std::move(back));
  std::thread([&] { kept.reset(); }).join();
  p.put("b");  // an event for a registration that has ended
  co_await loop.offload([] {});
  auto again = loop.watch(p.r);
  if (!again) co_return got + "no watch again";
  n = co_await (*again)->readSome(buf);
  if (n > 0) got.append(buf, static_cast<size_t>(n));
  co_return got;
}

TEST(EventLoop, RetainedWatchesComeBackToTheirLoopWithWhatTheyMissed) {
  auto loop = makeLoop();
  auto other = makeLoop();
  ASSERT_TRUE(loop && other);
  EXPECT_EQ(drive(*loop, keepsAWatch(*loop, *other)), "none elsewhere|a|b");
}

}  // namespace
}  // namespace tarvex::http
