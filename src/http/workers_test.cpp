// The worker pool in-process: its bound, a system that refuses
// threads, and its workers' lifetime. Tasks wait on a gate the test opens,
// so nothing here depends on timing.
#include "http/workers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/proc.hpp"

namespace tarvex::http {
namespace {

using namespace std::chrono_literals;

// Tasks block in pass() until open() is called.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
    --waiting_;
    ++passed_;
    cv_.notify_all();
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits (up to a generous bound) until `n` tasks wait, or `n` passed.
  bool waitWaiting(int n) {
    return waitFor([&] { return waiting_ >= n; });
  }
  bool waitPassed(int n) {
    return waitFor([&] { return passed_ >= n; });
  }
  int waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  template <typename Pred>
  bool waitFor(Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, pred);
  }
  std::mutex mu_;  // guards every member below
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
  int passed_ = 0;
};

TEST(WorkerPool, BoundAndRefusedThreadsOnlyMakeTasksWait) {
  struct Case {
    const char* name;
    size_t maxWorkers;
    int threadsAllowed;  // thread starts the system grants; -1: all
    int expectWorkers;   // workers once every task has been submitted
  };
  const Case cases[] = {
      {"bound reached", 3, -1, 3},
      {"bound of one", 1, -1, 1},
      {"system refuses past two", 8, 2, 2},
      {"system refuses all but the first", 8, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> granted{0}, refused{0};
    WorkerOptions opts;
    opts.MaxWorkers = c.maxWorkers;
    opts.StartThread = [&](std::move_only_function<void()> fn) -> Result<> {
      if (c.threadsAllowed >= 0 && granted.load() >= c.threadsAllowed) {
        ++refused;
        return fail("Resource temporarily unavailable");
      }
      ++granted;
      return startDetachedThread(std::move(fn));
    };
    auto ex = WorkerPool::Create(std::move(opts));
    ASSERT_TRUE(ex.has_value()) << ex.error().message;
    Gate gate;
    constexpr int kTasks = 20;
    for (int i = 0; i < kTasks; ++i) (*ex)->submit([&] { gate.pass(); });
    ASSERT_TRUE(gate.waitWaiting(c.expectWorkers));
    EXPECT_EQ((*ex)->workers(), static_cast<size_t>(c.expectWorkers));
    EXPECT_EQ(gate.waiting(), c.expectWorkers);
    EXPECT_EQ(granted.load(), c.expectWorkers);
    if (c.threadsAllowed >= 0) {
      EXPECT_GT(refused.load(), 0);
    }
    // Every queued task runs once a worker comes free.
    gate.open();
    EXPECT_TRUE(gate.waitPassed(kTasks));
  }
}

TEST(WorkerPool, CreateFailsWhenNoThreadCanStart) {
  WorkerOptions opts;
  opts.StartThread = [](std::move_only_function<void()>) -> Result<> {
    return fail("unable to start a thread: Resource temporarily unavailable");
  };
  auto ex = WorkerPool::Create(std::move(opts));
  ASSERT_FALSE(ex.has_value());
  EXPECT_EQ(ex.error().message, "unable to start a thread: Resource temporarily unavailable");
}

TEST(WorkerPool, IdleWorkersEndButOneStays) {
  WorkerOptions opts;
  opts.MaxWorkers = 4;
  opts.IdleExit = 20ms;
  auto ex = WorkerPool::Create(std::move(opts));
  ASSERT_TRUE(ex.has_value()) << ex.error().message;
  Gate gate;
  for (int i = 0; i < 4; ++i) (*ex)->submit([&] { gate.pass(); });
  ASSERT_TRUE(gate.waitWaiting(4));
  gate.open();
  ASSERT_TRUE(gate.waitPassed(4));
  EXPECT_TRUE(testsupport::eventually([&] { return (*ex)->workers() == 1; })) << (*ex)->workers();
  // The one that stays still takes tasks.
  std::atomic<bool> ran{false};
  (*ex)->submit([&] { ran = true; });
  EXPECT_TRUE(testsupport::eventually([&] { return ran.load(); }));
}

// The gate opens only once the destroying thread waits for the worker, so
// the executor is already stopping when the running task ends: the queued
// task can never be taken.
TEST(WorkerPool, DestructionWaitsForTheRunningTaskAndDropsQueuedOnes) {
  WorkerOptions opts;
  opts.MaxWorkers = 1;
  auto ex = WorkerPool::Create(std::move(opts));
  ASSERT_TRUE(ex.has_value()) << ex.error().message;
  Gate gate;
  std::atomic<int> finished{0}, queuedRan{0};
  (*ex)->submit([&] {
    gate.pass();
    ++finished;
  });
  (*ex)->submit([&] { ++queuedRan; });
  ASSERT_TRUE(gate.waitWaiting(1));
  const WorkerPool* executor = ex->get();
  std::atomic<pid_t> destroyer{0};
  std::atomic<bool> destroyed{false};
  std::thread destroying([&] {
    destroyer = ::gettid();
    ex->reset();
    destroyed = true;
  });
  // The worker is inside the task and holds none of the executor's locks,
  // so a futex wait inside the executor is the wait for its workers.
  bool waiting = testsupport::eventually([&] {
    pid_t tid = destroyer.load();
    return tid != 0 && testsupport::threadWaitsOnFutexIn(tid, executor, sizeof *executor);
  });
  EXPECT_TRUE(waiting) << "the destroying thread never waited for the worker";
  EXPECT_FALSE(destroyed.load()) << "destruction did not wait for the running task";
  gate.open();
  destroying.join();
  EXPECT_EQ(finished.load(), 1);
  EXPECT_EQ(queuedRan.load(), 0);
}

}  // namespace
}  // namespace tarvex::http
