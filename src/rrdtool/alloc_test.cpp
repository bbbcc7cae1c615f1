// The check of a reused child, attached to its loop, allocates nothing once
// it has run: counted by replacing the global allocation functions of this
// test binary, which holds nothing else (per thread, so other threads do
// not count).
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "core/poll_loop.hpp"
#include "process/test_util.hpp"
#include "rrdtool/remote_control.hpp"
#include "rrdtool/test_util.hpp"

namespace {
thread_local size_t allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
  ++allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tarvex::rrdtool {
namespace {

TEST(RemoteControlAllocations, PwdCheckAllocatesNothing) {
  RemoteControlOptions o;
  o.LaunchCommand = {"/bin/sh", "-c", "exec rrdtool -"};
  auto rc = testing::startRemoteControl(o);
  ASSERT_TRUE(rc) << rc.error().message;
  PollLoop loop;
  ASSERT_TRUE((*rc)->Attach(loop));
  ASSERT_TRUE(loop.run((*rc)->HealthCheck()));
  size_t before = allocations;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(loop.run((*rc)->HealthCheck()));
  EXPECT_EQ(allocations - before, 0u);
  (*rc)->Park();
  EXPECT_TRUE((*rc)->Close());
}

}  // namespace
}  // namespace tarvex::rrdtool
