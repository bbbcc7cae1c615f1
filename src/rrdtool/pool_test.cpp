#include "rrdtool/pool.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <latch>
#include <set>
#include <thread>

#include "process/test_util.hpp"
#include "rrdtool/oneshot.hpp"
#include "rrdtool/remote_control.hpp"

namespace tarvex::rrdtool {
namespace {

using namespace std::chrono_literals;
using process::testing::childPids;
using process::testing::eventually;
using process::testing::TempDir;
using process::testing::writeScript;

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
      pids.push_back((*rc)->pid());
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
    auto pool = NewPool(nullptr, o);
    EXPECT_EQ(pool->options().MaxSize, 8);
    EXPECT_EQ(pool->options().AttritionDelay, 300s);
    EXPECT_EQ(pool->idleCount(), 0u);
  }
}

TEST_F(PoolTest, FreshChildIsUncheckedReusedChildIsChecked) {
  auto pool = NewPool(nullptr, fakeOptions());
  auto rc = pool->Get();
  ASSERT_TRUE(rc);
  pid_t pid = (*rc)->pid();
  pool->Recycle(std::move(*rc));
  EXPECT_EQ(received(), "") << "a fresh child is sent nothing";
  auto again = pool->Get();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->pid(), pid);
  EXPECT_EQ(received(), "pwd\n");
  // Get cleared the callback of the child it handed out.
  EXPECT_FALSE((*again)->OnStdout);
  pool->Recycle(std::move(*again));
  pool->Close();
}

TEST_F(PoolTest, PooledRunJoinsLinesAndChecksAReusedChildWithPwd) {
  auto pool = NewPool(nullptr, fakeOptions());
  auto first = pool->Run({"two"});  // a fresh child
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, "firstsecond");
  auto second = pool->Run({"two"});  // reused
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, "firstsecond") << "the answer to pwd went nowhere";
  EXPECT_EQ(received(), "two\npwd\ntwo\n");
  EXPECT_EQ(pool->idleCount(), 1u);

  auto refused = pool->Run({"it's"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "unable to quote \"it's\" for rrdtool remote control");
  EXPECT_EQ(received(), "two\npwd\ntwo\npwd\n") << "the check, but not the command, was sent";
  EXPECT_EQ(pool->idleCount(), 1u);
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
  auto pool = NewPool(nullptr, o);
  std::vector<std::string> answers;
  for (std::string word : {"a", "b", "c"}) {
    auto r = pool->Run({"xport", word});
    ASSERT_TRUE(r) << r.error().message;
    answers.push_back(r->str());
    EXPECT_EQ(pool->idleCount(), 1u);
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
    auto pool = NewPool(nullptr, fakeOptions());
    auto first = pool->Run({c.first});
    ASSERT_EQ(first.has_value(), c.firstSucceeds);
    if (!c.firstSucceeds) {
      EXPECT_EQ(first.error().message, "unexpected end of command output");
    }
    auto r = pool->Run({"two"});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, "firstsecond");
    EXPECT_EQ(received(), c.received);
    EXPECT_EQ(pool->idleCount(), 1u);
    EXPECT_EQ(childPids().size(), 1u) << "the child that went away was reaped";
  }
}

TEST_F(PoolTest, PooledRunMatchesTheOneShotXport) {
  std::string rrd = process::testing::makeRrd(dir_);
  const std::vector<std::string> args = {
      "xport", "--start=1700000000",           "--end=1700000600", "--json",
      "--",    "DEF:a=" + rrd + ":in:AVERAGE", "XPORT:a:in"};
  auto once = RunOneShot(RunOptions{"exec rrdtool", 60s, "/bin/sh"}, args);
  ASSERT_TRUE(once) << once.error().message;
  std::string joined = once->str();
  std::erase(joined, '\n');
  auto pool = NewPool(nullptr, realOptions());
  for (int i = 0; i < 3; ++i) {  // fresh child, then reused ones
    auto r = pool->Run(args);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, joined);
  }
  auto err = pool->Run({"info", dir_.file("none.rrd")});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message,
            "ERROR: opening '" + dir_.file("none.rrd") + "': No such file or directory");
  EXPECT_EQ(pool->idleCount(), 1u) << "recycled after a failed command too";
}

TEST_F(PoolTest, DeadFrontChildIsReplacedAndNoOtherIsTried) {
  for (bool pooledCall : {false, true}) {
    auto pool = NewPool(nullptr, realOptions());
    auto pids = fill(*pool, 2);
    ASSERT_EQ(::kill(pids[0], SIGKILL), 0);  // not reaped yet: still our child
    pid_t got;
    if (pooledCall) {
      auto r = pool->Run({"pwd"});
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, std::filesystem::current_path().string());
      EXPECT_EQ(pool->idleCount(), 2u);
      // The healthy child stayed idle untouched; the new one went behind it.
      auto a = pool->Get(), b = pool->Get();
      ASSERT_TRUE(a && b);
      EXPECT_EQ((*a)->pid(), pids[1]);
      got = (*b)->pid();
      pool->Recycle(std::move(*a));
      pool->Recycle(std::move(*b));
    } else {
      auto rc = pool->Get();
      ASSERT_TRUE(rc);
      got = (*rc)->pid();
      EXPECT_EQ(pool->idleCount(), 1u) << "the other idle child was not tried";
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
  auto pool = NewPool(nullptr, fakeOptions(2s));
  auto warm = pool->Run({"two"});
  ASSERT_TRUE(warm);
  auto hung = pool->Run({"hang"});
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message,
            "unable to read rrdtool command output: read aborted: process killed");
  EXPECT_EQ(pool->idleCount(), 1u) << "recycled although it was killed";
  // The pwd check finds it dead and the command runs on a new child.
  auto next = pool->Run({"two"});
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(*next, "firstsecond");

  // The same through Get alone.
  auto rc = pool->Get();
  ASSERT_TRUE(rc);
  pid_t before = (*rc)->pid();
  EXPECT_FALSE((*rc)->RunCommand({"hang"}));
  pool->Recycle(std::move(*rc));
  auto fresh = pool->Get();
  ASSERT_TRUE(fresh);
  EXPECT_NE((*fresh)->pid(), before);
  EXPECT_TRUE((*fresh)->RunCommand({"two"}));
  pool->Recycle(std::move(*fresh));
}

TEST_F(PoolTest, TenAtOnceRunOnTenChildrenAndEightStayIdle) {
  auto pool = NewPool(nullptr, realOptions());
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
      EXPECT_TRUE((*rc)->RunCommand({"pwd"}));
      {
        std::lock_guard l(mu);
        pids.insert((*rc)->pid());
      }
      pool->Recycle(std::move(*rc));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(pids.size(), 10u);
  EXPECT_EQ(pool->idleCount(), 8u);
  EXPECT_EQ(childPids().size(), 8u) << "the two surplus children were closed and reaped";
}

TEST_F(PoolTest, AttritionStopsTheLongestIdleChildPerQuietPeriod) {
  PoolOptions o = fakeOptions();
  o.AttritionDelay = 200ms;
  auto pool = NewPool(nullptr, o);
  auto pids = fill(*pool, 3);  // Get marked the first period as active
  ASSERT_TRUE(eventually([&] { return pool->idleCount() == 0 && childPids().empty(); }));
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
  auto pool = NewPool(nullptr, o);
  fill(*pool, 2);
  const auto start = Clock::now();
  auto last = start;
  Clock::duration longestGap{};
  size_t idle = 2;
  while (idle == 2 && last - start < 2500ms) {
    auto rc = pool->Get();
    ASSERT_TRUE(rc);
    pool->Recycle(std::move(*rc));
    idle = pool->idleCount();
    auto now = Clock::now();
    longestGap = std::max(longestGap, now - last);
    last = now;
  }
  EXPECT_EQ(idle, 2u) << "longest gap between Gets: "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(longestGap).count()
                      << " ms";
}

TEST_F(PoolTest, CloseKillsEverythingAndRefusesFurtherUse) {
  auto parent = CancelSignal::make();
  auto pool = NewPool(parent, realOptions());
  fill(*pool, 2);
  auto out = pool->Get();
  ASSERT_TRUE(out);
  pool->Close();
  EXPECT_EQ(pool->idleCount(), 0u);
  EXPECT_FALSE(parent->raised()) << "the pool's own signal is derived";
  EXPECT_FALSE((*out)->RunCommand({"pwd"})) << "the handed-out child was killed";
  for (auto r : {pool->Get().error().message, pool->Run({"pwd"}).error().message}) {
    EXPECT_EQ(r, "rrd tool pool closed");
  }
  pool->Recycle(std::move(*out));
  EXPECT_EQ(pool->idleCount(), 0u);
  EXPECT_TRUE(childPids().empty());
  pool->Close();  // idempotent

  // Raising the parent closes a pool's signal too.
  auto other = NewPool(parent, realOptions());
  fill(*other, 1);
  parent->raise();
  EXPECT_EQ(other->Get().error().message, "rrd tool pool closed");
}

TEST_F(PoolTest, NoZombiesOrDescriptorsLeftAfterThousandsOfRuns) {
  size_t fds = process::testing::countOpenFds();
  {
    auto pool = NewPool(nullptr, realOptions());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 500; ++i) {
          if (i % 100 == 50 && t == 0) {
            // Now and then a child dies while idle.
            auto rc = pool->Get();
            ASSERT_TRUE(rc);
            ::kill((*rc)->pid(), SIGKILL);
            pool->Recycle(std::move(*rc));
          }
          auto r = pool->Run({"pwd"});
          ASSERT_TRUE(r) << r.error().message;
        }
      });
    }
    RunOptions once{"exec rrdtool", 60s, "/bin/sh"};
    for (int i = 0; i < 300; ++i) {
      auto r = RunOneShot(once, i % 3 == 0 ? std::vector<std::string>{"info", "none.rrd"}
                                           : std::vector<std::string>{"-v"});
      ASSERT_EQ(r.has_value(), i % 3 != 0);
    }
    for (auto& th : threads) th.join();
    pool->Close();
  }
  EXPECT_TRUE(childPids().empty());
  EXPECT_EQ(process::testing::countOpenFds(), fds);
}

}  // namespace
}  // namespace tarvex::rrdtool
