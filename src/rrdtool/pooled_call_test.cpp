// The pooled call as the request path runs it: a coroutine on an event loop
// (here a PollLoop), against a stand-in child that misbehaves at a chosen
// point of the exchange, and abandoned half-way by a caller that went away.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/poll_loop.hpp"
#include "process/test_util.hpp"
#include "rrdtool/oneshot.hpp"
#include "rrdtool/pool.hpp"
#include "rrdtool/test_util.hpp"

namespace tarvex::rrdtool {
namespace {

using namespace std::chrono_literals;
using process::testing::childPids;
using process::testing::TempDir;
using process::testing::writeScript;
using testing::makePool;
using testing::runCommand;
using testing::runOnPool;
using Clock = std::chrono::steady_clock;

// A remote-control stand-in. It logs "<pid> <line>" to $1 for every line it
// reads, and answers by the line:
//   arm M     answers; from then on its answer to "pwd" follows mode M:
//             "closein": closes its input, then answers and exits;
//             "diesoon": answers, then exits on reading the next line;
//             "pwdwait": writes its pid to $1.waiting, prints a line, hangs;
//   half      two output lines, then exits without the end line;
//   toolong   one line longer than a reader takes and an end line, then
//             creates $1.written;
//   hang      never answers;
//   wait      writes its pid to $1.waiting, prints a line, hangs;
//   else      "pid <pid>" and an end line.
constexpr const char* kFake = R"(log=$1
mode=
ok() { echo "OK u:0.00 s:0.00 r:0.00"; }
waiting() { echo $$ > "$log.waiting.tmp"; mv "$log.waiting.tmp" "$log.waiting"; echo started; exec sleep 600; }
while IFS= read -r line; do
  printf '%s %s\n' "$$" "$line" >> "$log"
  case "$line" in
    "arm "*) mode=${line#arm }; echo "pid $$"; ok;;
    pwd)
      case "$mode" in
        closein) exec 0<&-; ok; exit 0;;
        diesoon) ok; IFS= read -r next; printf '%s %s\n' "$$" "$next" >> "$log"; exit 0;;
        pwdwait) waiting;;
        *) ok;;
      esac;;
    half) echo first; echo second; exit 0;;
    toolong) head -c 70000 /dev/zero | tr '\0' x; echo; ok; : > "$log.written";;
    hang) exec sleep 600;;
    wait) waiting;;
    *) echo "pid $$"; ok;;
  esac
done
)";

class PooledRunTest : public ::testing::Test {
 protected:
  std::unique_ptr<RemoteControlPool> newPool(std::chrono::nanoseconds timeout = 60s) {
    PoolOptions o;
    o.RemoteControlOptions.CommandTimeout = timeout;
    o.RemoteControlOptions.LaunchCommand = {writeScript(dir_, "fake", kFake), log()};
    o.AttritionDelay = 1h;
    return makePool(o);
  }
  Result<Body> run(RemoteControlPool& pool, std::vector<std::string> args) {
    return loop_.run(pool.Run(loop_, args));
  }
  // Runs a command that must succeed on a fresh or reused child; its pid.
  pid_t runOk(RemoteControlPool& pool, std::vector<std::string> args) {
    auto r = run(pool, std::move(args));
    EXPECT_TRUE(r) << r.error().message;
    if (!r || !r->starts_with("pid ")) return -1;
    pid_t pid = std::stoi(r->substr(4));
    EXPECT_EQ(*r, "pid " + std::to_string(pid)) << "the child's answer alone";
    return pid;
  }
  std::string log() const { return dir_.file("received"); }
  std::string received() const {
    return std::filesystem::exists(log()) ? process::testing::readFile(log()) : "";
  }
  std::string waitingMarker() const { return log() + ".waiting"; }
  // Turns the loop until the stand-in reports that it waits; false when it
  // did not within a bounded number of rounds (each round returns once the
  // child prints, or at a time limit). At least one round: a task that
  // started its child on a worker resumes in the next one, and a task is
  // abandoned while it waits for its child, never while a worker's function
  // (which uses the task's state) is under way or has yet to resume it.
  template <typename T>
  bool turnUntilWaiting(Task<T>& task) {
    for (int i = 0; i < 1000 && !task.done(); ++i) {
      loop_.turn();
      if (std::filesystem::exists(waitingMarker())) return !task.done();
    }
    return false;
  }
  static std::string line(pid_t pid, const std::string& text) {
    return std::to_string(pid) + " " + text + "\n";
  }
  void TearDown() override {
    EXPECT_TRUE(childPids().empty());
    EXPECT_EQ(testsupport::zombiesOf(::getpid()), 0u);
  }
  TempDir dir_;
  PollLoop loop_;
};

// A reused child that fails during the command: the call reports the
// failure, the child is given back as it is, and the next call's check
// replaces it with a fresh child, which alone is left.
TEST_F(PooledRunTest, AChildThatFailsDuringTheCommandIsGivenBackAndReplacedNextTime) {
  struct Case {
    std::string name;
    std::string arm;      // the mode the child is armed with first
    std::string command;  // the command that fails
    std::string error;
    bool dead;  // the child has gone by the end of the failed call
    // What the first child receives, given the command it fails: by the end
    // of the next call, whose check it takes when it is still alive.
    std::vector<std::string> firstReceives;
  } cases[] = {
      // Answers the check, then dies on reading the command: the command
      // line sits in its pipe and the reply never comes.
      {"dies after the check",
       "diesoon",
       "xport",
       "unexpected end of command output",
       true,
       {"arm diesoon", "pwd", "xport"}},
      // Answers the check after it stopped reading: the command cannot be
      // written.
      {"closes its input", "closein", "xport", "write: Broken pipe", true, {"arm closein", "pwd"}},
      // Dies mid-reply: the lines it gave are not the call's output.
      {"dies mid-reply",
       "",
       "half",
       "unexpected end of command output",
       true,
       {"arm ", "pwd", "half"}},
      // Alive, but its reply broke the reader: it fails the next check.
      {"over-long line",
       "",
       "toolong",
       "unable to read rrdtool command output: line too long",
       false,
       {"arm ", "pwd", "toolong", "pwd"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log());
    std::filesystem::remove(log() + ".written");
    auto pool = newPool();
    pid_t first = runOk(*pool, {"arm", c.arm});  // a fresh child
    ASSERT_GT(first, 0);

    auto failed = run(*pool, {c.command});  // on the reused child, after its check
    ASSERT_FALSE(failed) << *failed;
    EXPECT_EQ(failed.error().message, c.error);
    EXPECT_EQ(pool->IdleCount(), 1u) << "given back after the failure";
    EXPECT_EQ(childPids(), std::vector<pid_t>{first}) << "given back, not closed";
    if (!c.dead) {
      // Before the next call: once the rest of its reply is written, the
      // child reads the check that call sends (else closing it might kill
      // it first).
      EXPECT_TRUE(process::testing::eventually(
          [&] { return std::filesystem::exists(log() + ".written"); }));
    } else {
      EXPECT_TRUE(process::testing::eventually([&] {
        for (const auto& p : testsupport::childrenOf(::getpid())) {
          if (p.pid == first) return p.state == 'Z';
        }
        return false;
      })) << "the child has exited";
    }

    pid_t next = runOk(*pool, {"x"});
    ASSERT_GT(next, 0);
    EXPECT_NE(next, first) << "the check found the child broken and a fresh one ran the command";
    EXPECT_EQ(pool->IdleCount(), 1u);
    EXPECT_EQ(childPids(), std::vector<pid_t>{next}) << "the broken child was reaped";
    EXPECT_EQ(testsupport::zombiesOf(::getpid()), 0u);

    std::string want;
    for (const auto& l : c.firstReceives) want += line(first, l);
    want += line(next, "x");  // fresh: unchecked
    EXPECT_EQ(received(), want);

    pool->Close();
    EXPECT_TRUE(childPids().empty());
  }
}

TEST_F(PooledRunTest, AHungChildIsKilledAtTheLimitGivenBackAndReplacedNextTime) {
  constexpr auto kLimit = 300ms;
  auto pool = newPool(kLimit);
  pid_t first = runOk(*pool, {"x"});
  ASSERT_GT(first, 0);

  const auto began = Clock::now();
  auto hung = run(*pool, {"hang"});
  const auto took = Clock::now() - began;
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message,
            "unable to read rrdtool command output: read aborted: process killed");
  EXPECT_GE(took, kLimit) << "ended by the time limit";
  EXPECT_EQ(pool->IdleCount(), 1u) << "given back although it was killed";
  EXPECT_EQ(childPids(), std::vector<pid_t>{first});
  EXPECT_TRUE(process::testing::eventually([&] {
    auto kids = testsupport::childrenOf(::getpid());
    return kids.size() == 1 && kids[0].pid == first && kids[0].state == 'Z';
  })) << "killed, not yet reaped";

  pid_t next = runOk(*pool, {"x"});
  ASSERT_GT(next, 0);
  EXPECT_NE(next, first);
  EXPECT_EQ(childPids(), std::vector<pid_t>{next});
  // The child may be killed before it logs the command only when it did
  // not get to run for the whole limit.
  const std::string got = received();
  if (got != line(first, "x") + line(first, "pwd") + line(next, "x")) {
    EXPECT_EQ(got, line(first, "x") + line(first, "pwd") + line(first, "hang") + line(next, "x"));
  }
}

// The caller goes away (its task is destroyed) while the call waits for the
// child: the child it held is killed and reaped at once, nothing of it is
// left open, and the pool and the loop serve the next call.
TEST_F(PooledRunTest, AnAbandonedCallKillsAndReapsItsChild) {
  struct Case {
    std::string name;
    std::string arm;      // empty: the call gets a fresh child
    std::string command;  // "wait", or anything when the check waits
    std::vector<std::string> heldReceives;
  } cases[] = {
      {"fresh child, in the command", "", "wait", {"wait"}},
      {"reused child, in the command", "plain", "wait", {"arm plain", "pwd", "wait"}},
      {"reused child, in the check", "pwdwait", "xport", {"arm pwdwait", "pwd"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log());
    std::filesystem::remove(waitingMarker());
    auto pool = newPool();  // its own descriptors counted as there
    const size_t fds = process::testing::countOpenFds();
    pid_t armed = -1;
    if (!c.arm.empty()) {
      armed = runOk(*pool, {"arm", c.arm});
      ASSERT_GT(armed, 0);
    }

    std::vector<std::string> args{c.command};
    auto task = pool->Run(loop_, args);
    task.start();
    ASSERT_TRUE(turnUntilWaiting(task)) << "the child got the command and waits";
    const pid_t held = std::stoi(process::testing::readFile(waitingMarker()));
    if (armed > 0) {
      EXPECT_EQ(held, armed);
    }
    ASSERT_EQ(childPids(), std::vector<pid_t>{held});

    task = {};  // the caller went away
    EXPECT_TRUE(childPids().empty()) << "killed and reaped at once";
    EXPECT_EQ(testsupport::zombiesOf(::getpid()), 0u);
    EXPECT_EQ(pool->IdleCount(), 0u) << "a child in an unknown state is not given back";
    EXPECT_EQ(process::testing::countOpenFds(), fds) << "the held child's descriptors were closed";

    pid_t next = runOk(*pool, {"x"});
    ASSERT_GT(next, 0);
    EXPECT_NE(next, held);
    EXPECT_EQ(pool->IdleCount(), 1u);
    std::string want;
    for (const auto& l : c.heldReceives) want += line(held, l);
    want += line(next, "x");
    EXPECT_EQ(received(), want);
    pool->Close();
  }
}

TEST_F(PooledRunTest, AnAbandonedOneShotRunKillsAndReapsItsChild) {
  std::string fake = writeScript(dir_, "graph",
                                 "echo $$ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"\n"
                                 "echo started; exec sleep 600\n");
  const size_t fds = process::testing::countOpenFds();
  RunOptions opts{"exec " + fake, 60s, "/bin/sh"};
  auto task = RunOneShot(loop_, opts, {waitingMarker()});
  task.start();
  ASSERT_TRUE(turnUntilWaiting(task)) << "the child started and waits";
  const pid_t held = std::stoi(process::testing::readFile(waitingMarker()));
  ASSERT_EQ(childPids(), std::vector<pid_t>{held});

  task = {};
  EXPECT_TRUE(childPids().empty()) << "killed and reaped at once";
  EXPECT_EQ(testsupport::zombiesOf(::getpid()), 0u);
  EXPECT_EQ(process::testing::countOpenFds(), fds);

  // The loop runs the next one.
  auto next = loop_.run(RunOneShot(loop_, RunOptions{"echo", 60s, "/bin/sh"}, {"again"}));
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(*next, "again\n");
}

}  // namespace
}  // namespace tarvex::rrdtool
