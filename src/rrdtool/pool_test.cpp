#include "rrdtool/pool.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <latch>
#include <set>
#include <thread>

#include "core/poll_loop.hpp"
#include "process/test_util.hpp"
#include "rrdtool/oneshot.hpp"
#include "rrdtool/remote_control.hpp"
#include "rrdtool/test_util.hpp"
#include "support/log_capture.hpp"

namespace tarvex::rrdtool {
namespace {

using namespace std::chrono_literals;
using process::testing::childPids;
using process::testing::eventually;
using process::testing::TempDir;
using process::testing::writeScript;
using testing::makePool;
using testing::runCommand;
using testing::runOnPool;

// A remote-control stand-in that logs every line it receives to $1 and
// answers like rrdtool: "two" gives two output lines, "hang" never answers,
// "quit" exits without answering, "quitnext" answers and exits on the next
// line without answering it, anything else gives one line naming its pid.
// At end of input it appends its pid to $1.stopped.
constexpr const char* kLoggingFake = R"(log=$1
while IFS= read -r line; do
  printf '%s\n' "$line" >> "$log"
  case "$line" in
    two) echo first; echo second; echo "OK u:0.00 s:0.00 r:0.00";;
    hang) exec sleep 600;;
    quit) exit 0;;
    quitnext) echo "OK u:0.00 s:0.00 r:0.00"; read -r next; printf '%s\n' "$next" >> "$log"; exit 0;;
    *) echo "pid $$"; echo "OK u:0.00 s:0.00 r:0.00";;
  esac
done
echo $$ >> "$log.stopped"
)";

class PoolTest : public ::testing::Test {
 protected:
  PoolOptions fakeOptions(std::chrono::nanoseconds timeout = 60s) {
    PoolOptions o;
    o.RemoteControlOptions.CommandTimeout = timeout;
    o.RemoteControlOptions.LaunchCommand = {writeScript(dir_, "fake", kLoggingFake), log()};
    o.AttritionDelay = 1h;
    return o;
  }
  PoolOptions realOptions() {
    PoolOptions o;
    // The way the server launches it: through the shell.
    o.RemoteControlOptions.LaunchCommand = {"/bin/sh", "-c", "exec rrdtool -"};
    o.AttritionDelay = 1h;
    return o;
  }
  std::string log() const { return dir_.file("received"); }
  std::string received() const { return process::testing::readFile(log()); }
  // Puts n children into the pool (all started at once) and returns their
  // pids, longest-idle first.
  std::vector<pid_t> fill(RemoteControlPool& pool, int n) {
    std::vector<std::unique_ptr<RemoteControl>> held;
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) {
      auto rc = pool.Get();
      EXPECT_TRUE(rc);
      pids.push_back((*rc)->Pid());
      held.push_back(std::move(*rc));
    }
    for (auto& rc : held) pool.Recycle(std::move(rc));
    return pids;
  }
  void TearDown() override { EXPECT_TRUE(childPids().empty()); }
  TempDir dir_;
};

TEST_F(PoolTest, DefaultsApplied) {
  for (int64_t size : {0, -1}) {
    PoolOptions o;
    o.MaxSize = size;
    auto pool = makePool(o);
    EXPECT_EQ(pool->Options().MaxSize, 8);
    EXPECT_EQ(pool->Options().AttritionDelay, 300s);
    EXPECT_EQ(pool->IdleCount(), 0u);
  }
}

TEST_F(PoolTest, FreshChildIsUncheckedReusedChildIsChecked) {
  auto pool = makePool(fakeOptions());
  auto rc = pool->Get();
  ASSERT_TRUE(rc);
  pid_t pid = (*rc)->Pid();
  pool->Recycle(std::move(*rc));
  EXPECT_EQ(received(), "") << "a fresh child is sent nothing";
  auto again = pool->Get();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Pid(), pid);
  EXPECT_EQ(received(), "pwd\n");
  // Get cleared the callback of the child it handed out.
  EXPECT_FALSE((*again)->OnStdout);
  pool->Recycle(std::move(*again));
  pool->Close();
}

TEST_F(PoolTest, PooledRunJoinsLinesAndChecksAReusedChildWithPwd) {
  auto pool = makePool(fakeOptions());
  auto first = runOnPool(*pool, {"two"});  // a fresh child
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, "firstsecond");
  auto second = runOnPool(*pool, {"two"});  // reused
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, "firstsecond") << "the answer to pwd went nowhere";
  EXPECT_EQ(received(), "two\npwd\ntwo\n");
  EXPECT_EQ(pool->IdleCount(), 1u);

  auto refused = runOnPool(*pool, {"it's"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "unable to quote \"it's\" for rrdtool remote control");
  EXPECT_EQ(received(), "two\npwd\ntwo\npwd\n") << "the check, but not the command, was sent";
  EXPECT_EQ(pool->IdleCount(), 1u);
}

TEST_F(PoolTest, FailedPwdClosesTheChildAndTheCommandRunsOnAFreshOne) {
  // Answers "ERROR: no" to pwd, like an rrdtool that cannot run it.
  PoolOptions o = fakeOptions();
  o.RemoteControlOptions.LaunchCommand = {writeScript(dir_, "nopwd", R"(while IFS= read -r line; do
  printf '%s %s\n' "$$" "$line" >> "$1"
  case "$line" in
    pwd) echo "ERROR: no";;
    *) echo "pid $$"; echo "OK u:0.00 s:0.00 r:0.00";;
  esac
done
)"),
                                          log()};
  auto pool = makePool(o);
  std::vector<std::string> answers;
  for (std::string word : {"a", "b", "c"}) {
    auto r = runOnPool(*pool, {"xport", word});
    ASSERT_TRUE(r) << r.error().message;
    answers.push_back(r->str());
    EXPECT_EQ(pool->IdleCount(), 1u);
    EXPECT_EQ(childPids().size(), 1u) << "the child that failed the check was reaped";
  }
  // Each export ran on a child of its own, and only the reused children
  // were asked for pwd, once each.
  EXPECT_EQ(std::set<std::string>(answers.begin(), answers.end()).size(), 3u);
  std::string want;
  for (size_t i = 0; i < answers.size(); ++i) {
    std::string pid = answers[i].substr(4);  // "pid N"
    want += pid + " xport " + std::string(1, static_cast<char>('a' + i)) + "\n";
    if (i + 1 < answers.size()) want += pid + " pwd\n";
  }
  EXPECT_EQ(received(), want);
}

TEST_F(PoolTest, ACommandIsNeverSentTwice) {
  // "quit": the child exits on reading the command; "quitnext": it answers,
  // then exits on reading the check before the next command.
  struct Case {
    std::string first;
    bool firstSucceeds;
    std::string received;
  } cases[] = {
      {"quit", false, "quit\ntwo\n"},
      {"quitnext", true, "quitnext\npwd\ntwo\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    std::filesystem::remove(log());
    auto pool = makePool(fakeOptions());
    auto first = runOnPool(*pool, {c.first});
    ASSERT_EQ(first.has_value(), c.firstSucceeds);
    if (!c.firstSucceeds) {
      EXPECT_EQ(first.error().message, "unexpected end of command output");
    }
    auto r = runOnPool(*pool, {"two"});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, "firstsecond");
    EXPECT_EQ(received(), c.received);
    EXPECT_EQ(pool->IdleCount(), 1u);
    EXPECT_EQ(childPids().size(), 1u) << "the child that went away was reaped";
  }
}

TEST_F(PoolTest, PooledRunMatchesTheOneShotXport) {
  std::string rrd = process::testing::makeRrd(dir_);
  const std::vector<std::string> args = {
      "xport", "--start=1700000000",           "--end=1700000600", "--json",
      "--",    "DEF:a=" + rrd + ":in:AVERAGE", "XPORT:a:in"};
  auto once = testing::runOneShot(RunOptions{"exec rrdtool", 60s, "/bin/sh"}, args);
  ASSERT_TRUE(once) << once.error().message;
  std::string joined = once->str();
  std::erase(joined, '\n');
  auto pool = makePool(realOptions());
  for (int i = 0; i < 3; ++i) {  // fresh child, then reused ones
    auto r = runOnPool(*pool, args);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, joined);
  }
  auto err = runOnPool(*pool, {"info", dir_.file("none.rrd")});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message,
            "ERROR: opening '" + dir_.file("none.rrd") + "': No such file or directory");
  EXPECT_EQ(pool->IdleCount(), 1u) << "recycled after a failed command too";
}

TEST_F(PoolTest, DeadFrontChildIsReplacedAndNoOtherIsTried) {
  for (bool pooledCall : {false, true}) {
    auto pool = makePool(realOptions());
    auto pids = fill(*pool, 2);
    ASSERT_EQ(::kill(pids[0], SIGKILL), 0);  // not reaped yet: still our child
    pid_t got;
    if (pooledCall) {
      auto r = runOnPool(*pool, {"pwd"});
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, std::filesystem::current_path().string());
      EXPECT_EQ(pool->IdleCount(), 2u);
      // The healthy child stayed idle untouched; the new one went behind it.
      auto a = pool->Get(), b = pool->Get();
      ASSERT_TRUE(a && b);
      EXPECT_EQ((*a)->Pid(), pids[1]);
      got = (*b)->Pid();
      pool->Recycle(std::move(*a));
      pool->Recycle(std::move(*b));
    } else {
      auto rc = pool->Get();
      ASSERT_TRUE(rc);
      got = (*rc)->Pid();
      EXPECT_EQ(pool->IdleCount(), 1u) << "the other idle child was not tried";
      pool->Recycle(std::move(*rc));
    }
    EXPECT_NE(got, pids[0]);
    EXPECT_NE(got, pids[1]);
    auto live = childPids();
    EXPECT_EQ(std::count(live.begin(), live.end(), pids[0]), 0) << "the dead child was reaped";
    pool->Close();
  }
}

TEST_F(PoolTest, HungChildIsKilledRecycledAndThenReplaced) {
  auto pool = makePool(fakeOptions(2s));
  auto warm = runOnPool(*pool, {"two"});
  ASSERT_TRUE(warm);
  auto hung = runOnPool(*pool, {"hang"});
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message,
            "unable to read rrdtool command output: read aborted: process killed");
  EXPECT_EQ(pool->IdleCount(), 1u) << "recycled although it was killed";
  // The pwd check finds it dead and the command runs on a new child.
  auto next = runOnPool(*pool, {"two"});
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(*next, "firstsecond");

  // The same through Get alone.
  auto rc = pool->Get();
  ASSERT_TRUE(rc);
  pid_t before = (*rc)->Pid();
  EXPECT_FALSE(runCommand(*(*rc), {"hang"}));
  pool->Recycle(std::move(*rc));
  auto fresh = pool->Get();
  ASSERT_TRUE(fresh);
  EXPECT_NE((*fresh)->Pid(), before);
  EXPECT_TRUE(runCommand(*(*fresh), {"two"}));
  pool->Recycle(std::move(*fresh));
}

TEST_F(PoolTest, TenAtOnceRunOnTenChildrenAndEightStayIdle) {
  auto pool = makePool(realOptions());
  fill(*pool, 1);  // the warm-up child
  constexpr int kRequests = 10;
  std::latch allHeld(kRequests);
  std::mutex mu;
  std::set<pid_t> pids;
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&] {
      auto rc = pool->Get();
      ASSERT_TRUE(rc);
      allHeld.arrive_and_wait();  // all ten are handed out at once
      EXPECT_TRUE(runCommand(*(*rc), {"pwd"}));
      {
        std::lock_guard l(mu);
        pids.insert((*rc)->Pid());
      }
      pool->Recycle(std::move(*rc));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(pids.size(), 10u);
  EXPECT_EQ(pool->IdleCount(), 8u);
  EXPECT_TRUE(eventually([] { return childPids().size() == 8u; }))
      << "the two surplus children were closed and reaped";
}

TEST_F(PoolTest, AttritionStopsTheLongestIdleChildPerQuietPeriod) {
  PoolOptions o = fakeOptions();
  o.AttritionDelay = 200ms;
  auto pool = makePool(o);
  auto pids = fill(*pool, 3);  // Get marked the first period as active
  ASSERT_TRUE(eventually([&] { return pool->IdleCount() == 0 && childPids().empty(); }));
  // One child per tick, the one idle longest first.
  std::string want;
  for (pid_t p : pids) want += std::to_string(p) + "\n";
  EXPECT_EQ(process::testing::readFile(log() + ".stopped"), want);
}

// Gets follow one another without a pause for two and a half periods, so
// each period has many and no tick finds the pool unused; the longest gap
// between two Gets is reported, as only a gap of a whole period could let
// a child go.
TEST_F(PoolTest, RegularRequestsKeepIdleChildrenAlive) {
  using Clock = std::chrono::steady_clock;
  PoolOptions o = realOptions();
  o.AttritionDelay = 1s;
  auto pool = makePool(o);
  fill(*pool, 2);
  const auto start = Clock::now();
  auto last = start;
  Clock::duration longestGap{};
  size_t idle = 2;
  while (idle == 2 && last - start < 2500ms) {
    auto rc = pool->Get();
    ASSERT_TRUE(rc);
    pool->Recycle(std::move(*rc));
    idle = pool->IdleCount();
    auto now = Clock::now();
    longestGap = std::max(longestGap, now - last);
    last = now;
  }
  EXPECT_EQ(idle, 2u) << "longest gap between Gets: "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(longestGap).count()
                      << " ms";
}

TEST_F(PoolTest, CloseStopsTheIdleChildrenAndRefusesFurtherUse) {
  auto pool = makePool(realOptions());
  fill(*pool, 2);
  auto out = pool->Get();
  ASSERT_TRUE(out);
  pool->Close();
  EXPECT_EQ(pool->IdleCount(), 0u);
  EXPECT_EQ(childPids().size(), 1u) << "only the handed-out child is left";
  EXPECT_TRUE(runCommand(*(*out), {"pwd"})) << "the handed-out child still serves its owner";
  for (auto r : {pool->Get().error().message, runOnPool(*pool, {"pwd"}).error().message}) {
    EXPECT_EQ(r, "rrd tool pool closed");
  }
  pool->Recycle(std::move(*out));  // closed at once
  EXPECT_EQ(pool->IdleCount(), 0u);
  EXPECT_TRUE(childPids().empty());
  pool->Close();  // idempotent
}

TEST_F(PoolTest, NoZombiesOrDescriptorsLeftAfterThousandsOfRuns) {
  size_t fds = process::testing::countOpenFds();
  {
    auto pool = makePool(realOptions());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 500; ++i) {
          if (i % 100 == 50 && t == 0) {
            // Now and then a child dies while idle.
            auto rc = pool->Get();
            ASSERT_TRUE(rc);
            ::kill((*rc)->Pid(), SIGKILL);
            pool->Recycle(std::move(*rc));
          }
          auto r = runOnPool(*pool, {"pwd"});
          ASSERT_TRUE(r) << r.error().message;
        }
      });
    }
    RunOptions once{"exec rrdtool", 60s, "/bin/sh"};
    for (int i = 0; i < 300; ++i) {
      auto r = testing::runOneShot(once, i % 3 == 0 ? std::vector<std::string>{"info", "none.rrd"}
                                                    : std::vector<std::string>{"-v"});
      ASSERT_EQ(r.has_value(), i % 3 != 0);
    }
    for (auto& th : threads) th.join();
    pool->Close();
  }
  EXPECT_TRUE(childPids().empty());
  EXPECT_EQ(process::testing::countOpenFds(), fds);
}

// n pooled calls at once on one loop of this thread, to their ends.
std::vector<Result<Body>> runTogether(RemoteControlPool& pool, int n,
                                      const std::vector<std::string>& args) {
  PollLoop here;
  std::vector<Task<Result<Body>>> tasks;
  for (int i = 0; i < n; ++i) tasks.push_back(pool.Run(here, args));
  for (auto& t : tasks) t.start();
  while (!std::all_of(tasks.begin(), tasks.end(), [](const auto& t) { return t.done(); })) {
    here.turn();
  }
  std::vector<Result<Body>> out;
  for (auto& t : tasks) out.push_back(t.result());
  return out;
}

TEST_F(PoolTest, SurplusIsClosedAfterTheCallHasReturned) {
  // Children that answer everything and, at the end of their input, wait
  // for the file "release" before they exit.
  PoolOptions o;
  o.RemoteControlOptions.LaunchCommand = {
      writeScript(dir_, "slow-exit",
                  "while IFS= read -r l; do echo \"pid $$\"; echo 'OK u:0.00 s:0.00 r:0.00'; "
                  "done\nwhile [ ! -e \"$1\" ]; do sleep 0.02; done\n"),
      dir_.file("release")};
  o.MaxSize = 1;
  o.AttritionDelay = 1h;
  auto pool = makePool(o);
  auto results = runTogether(*pool, 2, {"x"});
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().message;
  // Both calls have returned while the surplus child still waits to exit.
  EXPECT_EQ(pool->IdleCount(), 1u);
  EXPECT_EQ(childPids().size(), 2u) << "the surplus child was not waited for by the call";
  dir_.write("release", "");
  EXPECT_TRUE(eventually([] { return childPids().size() == 1u; })) << "then it is reaped";
  pool->Close();
}

TEST_F(PoolTest, SustainedChurnIsReportedOnceAndOneBurstNot) {
  testsupport::LogCapture log;
  PoolOptions o = fakeOptions();
  o.MaxSize = 1;
  auto pool = makePool(o);
  const std::string line = "rrdtool pool too small: ";
  auto lines = [&] {
    size_t n = 0;
    for (size_t at = 0; (at = log.text().find(line, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  // One burst: ten at once, nine closed as surplus within a second.
  for (const auto& r : runTogether(*pool, 10, {"x"})) EXPECT_TRUE(r) << r.error().message;
  EXPECT_EQ(lines(), 0u) << log.text();

  // Two at once again and again: every round starts a child and closes one
  // as surplus, second after second, until the line comes.
  auto churn = [&] {
    for (const auto& r : runTogether(*pool, 2, {"x"})) EXPECT_TRUE(r) << r.error().message;
    return lines() > 0;
  };
  ASSERT_TRUE(eventually(churn, 20s)) << "no line after sustained churn";
  // It goes on for more seconds: still the one line, at most one a minute.
  auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until) churn();
  log.restore();
  EXPECT_EQ(lines(), 1u) << log.text();
  std::string text = log.text();
  std::string got = text.substr(text.find(line));
  got = got.substr(0, got.find('\n'));
  // The peak: two in use at once (ten during the burst, which counts too).
  EXPECT_NE(got.find("up to 10 in use at once; set rrdtool_pool_max_size (now 1) to at least 10"),
            std::string::npos)
      << got;
  pool->Close();
}

}  // namespace
}  // namespace tarvex::rrdtool
