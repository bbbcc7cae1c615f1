/*
 * Runs TimerService and OneShotTimer against the real clock. Latches, promises and marker timers
 * tell the test thread when a callback has started or run, so most checks rest on the order of
 * events and not on exact times. The cases cover firing order, cancelling before, during and after
 * a callback, and the wake-up rules of the sleeping thread.
 */
#include "core/timer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <random>

namespace tarvex {
namespace {

using namespace std::chrono_literals;

TEST(TimerService, FiresInDeadlineOrder) {
  TimerService svc;
  constexpr int kCount = 500;
  std::mt19937 rng(7);
  std::vector<int> delayMs(kCount);
  // 500 timers share 100 possible delays, so equal deadlines are certain and the check below must
  // accept them. The fixed seed repeats the same delays in each run.
  for (int& d : delayMs) d = static_cast<int>(rng() % 100);
  std::mutex mu;
  std::vector<int> fired;
  std::latch done(kCount);
  // The gate holds the timer thread until every timer is in the heap, so due
  // ones cannot fire before an earlier one has been scheduled.
  std::latch scheduled(1);
  auto base = TimerService::Clock::now();
  svc.schedule(base - 1ms, [&] { scheduled.wait(); });
  for (int i = 0; i < kCount; ++i) {
    svc.schedule(base + std::chrono::milliseconds(delayMs[i]), [&, i] {
      {
        std::lock_guard l(mu);
        fired.push_back(i);
      }
      done.count_down();
    });
  }
  scheduled.count_down();
  done.wait();
  // Each callback pushes before it counts down, so after done.wait() the vector can be read
  // without the mutex.
  ASSERT_EQ(fired.size(), static_cast<size_t>(kCount));
  for (size_t k = 1; k < fired.size(); ++k) {
    EXPECT_LE(delayMs[fired[k - 1]], delayMs[fired[k]]) << k;
  }
}

TEST(TimerService, NeverFiresBeforeItsDeadline) {
  TimerService svc;
  std::promise<TimerService::Clock::time_point> at;
  auto deadline = TimerService::Clock::now() + 50ms;
  svc.schedule(deadline, [&] { at.set_value(TimerService::Clock::now()); });
  EXPECT_GE(at.get_future().get(), deadline);
}

TEST(TimerService, CancelledTimersNeverRun) {
  TimerService svc;
  std::atomic<int> ran{0};
  std::vector<TimerService::Id> ids;
  for (int i = 0; i < 200; ++i) {
    // Delays run from 20 to 49 ms: the cancels below come before the first, and the 100 ms marker
    // comes after the last.
    ids.push_back(svc.scheduleAfter(std::chrono::milliseconds(20 + i % 30), [&] { ++ran; }));
  }
  int cancelled = 0;
  for (size_t i = 0; i < ids.size(); i += 2) cancelled += svc.cancel(ids[i]) ? 1 : 0;
  EXPECT_EQ(cancelled, 100);
  // A marker after all of them: once it ran, every survivor has run.
  std::promise<void> marker;
  svc.scheduleAfter(100ms, [&] { marker.set_value(); });
  marker.get_future().wait();
  EXPECT_EQ(ran.load(), 100);
  EXPECT_FALSE(svc.cancel(ids[1]));  // already ran
  EXPECT_FALSE(svc.cancel(123456));  // unknown
}

TEST(TimerService, CancelWaitsForARunningCallback) {
  TimerService svc;
  std::latch started(1);
  std::atomic<bool> finished{false};
  auto id = svc.scheduleAfter(0ns, [&] {
    started.count_down();
    std::this_thread::sleep_for(100ms);  // stands in for a slow callback
    finished = true;
  });
  started.wait();
  // The callback has left the heap, so cancel() returns false, but only after waiting; returning
  // early would leave finished false.
  EXPECT_FALSE(svc.cancel(id));
  EXPECT_TRUE(finished.load());
}

TEST(TimerService, CancelFromItsOwnCallbackDoesNotDeadlock) {
  TimerService svc;
  std::promise<bool> result;
  TimerService::Id id = 0;
  std::latch scheduled(1);
  id = svc.scheduleAfter(10ms, [&] {
    // Holds the callback until id has been assigned; the 10 ms delay alone would not order that
    // write before the read.
    scheduled.wait();
    result.set_value(svc.cancel(id));
  });
  scheduled.count_down();
  EXPECT_FALSE(result.get_future().get());
}

TEST(TimerService, EarlierTimerOvertakesALaterOne) {
  TimerService svc;
  std::promise<void> late, early;
  auto lateFuture = late.get_future();
  svc.scheduleAfter(1h, [&] { late.set_value(); });
  // Due before the 1 h timer the thread may already be sleeping towards, so schedule() must wake
  // it.
  svc.scheduleAfter(10ms, [&] { early.set_value(); });
  early.get_future().wait();
  EXPECT_EQ(lateFuture.wait_for(0s), std::future_status::timeout);
  // Huge delays saturate instead of overflowing.
  auto huge = svc.scheduleAfter(std::chrono::nanoseconds::max(), [] {});
  EXPECT_TRUE(svc.cancel(huge));
}

TEST(TimerService, LaterTimerFiresAfterTheCancelledOneTheThreadSleptTowards) {
  TimerService svc;
  std::promise<void> warm;
  svc.scheduleAfter(0ns, [&] { warm.set_value(); });
  warm.get_future().wait();  // the thread now sleeps with an empty heap
  auto first = svc.scheduleAfter(30ms, [] {});
  EXPECT_TRUE(svc.cancel(first));
  std::promise<void> later;
  // The cancel wakes nobody, so the thread may still be sleeping towards 30 ms. This timer is then
  // not earlier than sleepUntil_ and sends no wake-up either; it fires because the thread wakes at
  // 30 ms, looks at the heap again and sleeps on.
  svc.scheduleAfter(60ms, [&] { later.set_value(); });
  EXPECT_EQ(later.get_future().wait_for(20s), std::future_status::ready);
}

TEST(OneShotTimer, CancelsOnDestructionAndReports) {
  std::atomic<int> ran{0};
  {
    // Cancelled at the closing brace. The marker at 100 ms is due after its 50 ms, so a failed
    // cancel would show as a count of 2.
    OneShotTimer t(TimerService::instance(), 50ms, [&] { ++ran; });
  }
  OneShotTimer kept(TimerService::instance(), 0ns, [&] { ++ran; });
  std::promise<void> marker;
  OneShotTimer m(TimerService::instance(), 100ms, [&] { marker.set_value(); });
  marker.get_future().wait();
  EXPECT_EQ(ran.load(), 1);
  // The callback has run, so this is false, yet it empties the owner: armed() tells whether a
  // registration is held, not whether the callback is still to come.
  EXPECT_FALSE(kept.cancel());
  EXPECT_FALSE(kept.armed());
  OneShotTimer pending(TimerService::instance(), 1h, [&] { ++ran; });
  EXPECT_TRUE(pending.cancel());
  EXPECT_FALSE(pending.cancel());
  // The cancel above already emptied pending, so the move carries nothing over.
  OneShotTimer moved = std::move(pending);
  EXPECT_FALSE(moved.armed());
}

}  // namespace
}  // namespace tarvex
