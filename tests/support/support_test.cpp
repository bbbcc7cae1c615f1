// The support library's own checks, where a fault would hide faults of the
// code under test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "support/base64.hpp"
#include "support/json_checker.hpp"
#include "support/proc.hpp"

namespace tarvex::testsupport {
namespace {

TEST(IsJson, SelfCheck) {
  EXPECT_TRUE(isJson(R"({"a":[1,-2.5e3,null,true,"x\u0041"],"b":{}})"));
  EXPECT_FALSE(isJson(R"({"a":[1,]})"));
  EXPECT_FALSE(isJson(R"({"a" 1})"));
  EXPECT_FALSE(isJson("[1] x"));
}

TEST(Base64, Table) {
  EXPECT_EQ(base64(""), "");
  EXPECT_EQ(base64("f"), "Zg==");
  EXPECT_EQ(base64("fo"), "Zm8=");
  EXPECT_EQ(base64("foo"), "Zm9v");
  EXPECT_EQ(base64(std::string("\0\xff", 2)), "AP8=");
}

// The futex probe sees a thread asleep on a condition variable inside the
// object it is given, and nothing else.
TEST(ThreadWaitsOnFutexIn, SeesAWaitOnThatObjectOnly) {
  struct Waited {
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;
  } waited, other;
  std::atomic<pid_t> tid{0};
  std::thread sleeper([&] {
    tid = ::gettid();
    std::unique_lock lock(waited.mu);
    waited.cv.wait(lock, [&] { return waited.go; });
  });
  ASSERT_TRUE(eventually([&] { return tid.load() != 0; }));
  EXPECT_TRUE(eventually([&] { return threadWaitsOnFutexIn(tid, &waited, sizeof waited); }));
  EXPECT_FALSE(threadWaitsOnFutexIn(tid, &other, sizeof other));
  EXPECT_FALSE(threadWaitsOnFutexIn(::gettid(), &waited, sizeof waited)) << "this thread runs";
  {
    std::lock_guard lock(waited.mu);
    waited.go = true;
  }
  waited.cv.notify_all();
  sleeper.join();
  EXPECT_FALSE(threadWaitsOnFutexIn(tid, &waited, sizeof waited)) << "the thread is gone";
}

}  // namespace
}  // namespace tarvex::testsupport
