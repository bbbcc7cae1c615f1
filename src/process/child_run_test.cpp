#include "process/child_run.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/poll_loop.hpp"
#include "process/test_util.hpp"

namespace tarvex::process {
namespace {

using namespace std::chrono_literals;
using testing::childPids;
using testing::countOpenFds;
using testing::TempDir;

// What a run gave: its output, its kept errors, how reading and the run
// ended.
struct Ran {
  std::string started;  // the start failure, if any
  std::string out;
  std::string read;  // the read failure, if any
  std::string errors;
  Result<ExitStatus> status;
  bool aliveAfterOutput = false;  // a live child when the output ended
};

std::string outcome(const Result<ExitStatus>& st) { return st ? st->text() : st.error().message; }

// Whether this process has a child that is not a zombie.
bool liveChild() {
  for (const auto& c : testsupport::childrenOf(::getpid())) {
    if (c.state != 'Z') return true;
  }
  return false;
}

// Runs /bin/sh -c script with its output read whole and its errors kept,
// under limit (none when zero); with killAtEnd, the child is killed once
// its output has ended.
Task<Ran> whole(Loop& loop, std::string script, std::chrono::nanoseconds limit,
                bool killAtEnd = false) {
  ChildRun run(loop, {.Argv = {"/bin/sh", "-c", script}, .ReadOutput = true, .KeepErrors = true});
  if (limit > 0ns) run.killAfter(limit);
  Ran r;
  if (auto o = run.open(); !o) {
    r.started = o.error().message;
    co_return r;
  }
  if (auto s = co_await run.start(); !s) {
    r.started = s.error().message;
    r.status = co_await run.finish();
    co_return r;
  }
  Body out;
  if (auto rd = co_await run.readAll(out); !rd) r.read = rd.error().message;
  r.out = out.str();
  r.aliveAfterOutput = liveChild();
  if (killAtEnd) run.kill();
  r.status = co_await run.finish();
  r.errors = run.errorText();
  co_return r;
}

std::string repeated(char c, size_t n) { return std::string(n, c); }

class ChildRunTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(childPids().empty()) << "every child is reaped";
    EXPECT_EQ(testsupport::zombiesOf(::getpid()), 0u);
  }
  TempDir dir_;
  PollLoop loop_;
};

TEST_F(ChildRunTest, WholeRuns) {
  const size_t keep = ChildRun::kErrorsKept;
  struct Case {
    std::string name, script;
    std::chrono::nanoseconds limit;
    std::string out, errors, status;
  } cases[] = {
      {"exit0", "exit 0", 0ns, "", "", "exit status 0"},
      {"exit3", "echo out; exit 3", 0ns, "out\n", "", "exit status 3"},
      {"terminated", "kill -TERM $$", 0ns, "", "", "signal: terminated"},
      {"interleaved", "for i in 1 2 3; do echo o$i; echo e$i >&2; done", 0ns, "o1\no2\no3\n",
       "e1\ne2\ne3\n", "exit status 0"},
      // Each stream far beyond a pipe's capacity, in turns: a run that
      // drained one stream only would stall the child.
      {"interleavedFlood",
       "i=0; while [ $i -lt 20 ]; do head -c 20000 /dev/zero | tr '\\0' o;"
       " head -c 20000 /dev/zero | tr '\\0' e >&2; i=$((i+1)); done",
       0ns, repeated('o', 400000),
       repeated('e', keep) + "\n... omitting 334464 bytes ...\n" + repeated('e', keep),
       "exit status 0"},
      {"errorsKeptWhole", "head -c 65536 /dev/zero | tr '\\0' e >&2; exit 2", 0ns, "",
       repeated('e', 65536), "exit status 2"},
      {"killedAtTheLimit", "echo begun; echo stuck >&2; exec sleep 600", 500ms, "begun\n",
       "stuck\n", "signal: killed"},
      {"limitPassedAtOnce", "exec sleep 600", 1ns, "", "", "signal: killed"},
  };
  const size_t fds = countOpenFds();
  for (const auto& c : cases) {
    Ran r = loop_.run(whole(loop_, c.script, c.limit));
    EXPECT_EQ(r.started, "") << c.name;
    EXPECT_EQ(r.read, "") << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.errors, c.errors) << c.name;
    EXPECT_EQ(outcome(r.status), c.status) << c.name;
    EXPECT_TRUE(childPids().empty()) << c.name;
    EXPECT_EQ(countOpenFds(), fds) << c.name;
  }
}

TEST_F(ChildRunTest, OutputEndsWhileTheChildRunsOn) {
  // The child closes its output and sleeps: the output ends at once, the
  // run waits for the exit, here ended by a kill.
  Ran r = loop_.run(whole(loop_, "echo before; exec >&-; exec sleep 600", 0ns, true));
  EXPECT_EQ(r.out, "before\n");
  EXPECT_TRUE(r.aliveAfterOutput);
  EXPECT_EQ(outcome(r.status), "signal: killed");

  // Without a kill, the time limit ends it.
  r = loop_.run(whole(loop_, "exec >&- 2>&-; exec sleep 600", 200ms));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(outcome(r.status), "signal: killed");
}

TEST_F(ChildRunTest, StartFailureLeavesNothing) {
  const size_t fds = countOpenFds();
  PollLoop& loop = loop_;
  auto run = [&loop]() -> Task<Ran> {
    ChildRun child(loop, {.Argv = {"/no/such/program"}, .KeepErrors = true});
    Ran r;
    (void)child.open();
    if (auto s = co_await child.start(); !s) r.started = s.error().message;
    r.status = co_await child.finish();
    co_return r;
  };
  Ran r = loop_.run(run());
  EXPECT_EQ(r.started, "unable to start /no/such/program: No such file or directory");
  EXPECT_EQ(outcome(r.status), "process not started");
  EXPECT_EQ(countOpenFds(), fds);
}

// The lines of `script`'s output, each followed by a line feed, then the
// read failure or "<end>", then how the run ended.
Task<std::string> lines(Loop& loop, std::string script) {
  ChildRun run(loop, {.Argv = {"/bin/sh", "-c", script}});
  if (auto o = run.open(); !o) co_return o.error().message;
  if (auto s = co_await run.start(); !s) co_return s.error().message;
  std::string got;
  for (;;) {
    auto l = co_await run.line();
    if (!l) {
      got += l.error().message + " ";
      break;
    }
    if (!*l) {
      got += "<end> ";
      break;
    }
    got += std::string(**l) + "\n";
  }
  auto st = co_await run.stop();
  co_return got + outcome(st);
}

TEST_F(ChildRunTest, LinesAsTheyCome) {
  struct Case {
    std::string script, want;
  } cases[] = {
      {"exit 0", "<end> exit status 0"},
      {"printf 'a\\r\\nb\\n\\nlast'; exit 4", "a\nb\n\nlast\n<end> exit status 4"},
      // An over-long line ends the reading, and is the run's outcome too;
      // the child that still writes is asked to end.
      {"head -c 70000 /dev/zero | tr '\\0' x; echo; exec sleep 600", "line too long line too long"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loop_.run(lines(loop_, c.script)), c.want) << c.script;
    EXPECT_TRUE(childPids().empty()) << c.script;
  }
}

TEST_F(ChildRunTest, ALineComesAsSoonAsItIsWritten) {
  // The child writes its second line only once the first has been read.
  const std::string go = dir_.file("go");
  PollLoop& loop = loop_;
  auto run = [&loop, &go]() -> Task<std::string> {
    ChildRun child(
        loop, {.Argv = {"/bin/sh", "-c",
                        "echo one; while [ ! -e '" + go + "' ]; do sleep 0.01; done; echo two"}});
    (void)child.open();
    if (auto s = co_await child.start(); !s) co_return s.error().message;
    std::string got;
    for (;;) {
      auto l = co_await child.line();
      if (!l || !*l) break;
      got += std::string(**l) + " ";
      if (got == "one ") testsupport::writeFile(go, "");
    }
    auto st = co_await child.finish();
    co_return got + outcome(st);
  };
  EXPECT_EQ(loop_.run(run()), "one two exit status 0");
}

// Reads the first line, then waits for the next while `end` acts on the
// run: from a deadline of the loop after 50 ms, or at once.
enum class End { interrupt, stop, stopIgnored };
Task<std::string> endedWhileReading(Loop& loop, std::string script, End end) {
  ChildRun run(loop, {.Argv = {"/bin/sh", "-c", script}});
  (void)run.open();
  if (auto s = co_await run.start(); !s) co_return s.error().message;
  auto first = co_await run.line();
  if (!first || !*first) co_return "no first line";
  std::string got(**first);
  if (end == End::stopIgnored) run.killAfter(300ms);
  if (end != End::interrupt) {
    auto st = co_await run.stop();
    co_return got + " " + outcome(st);
  }
  auto limit = loop.deadline([&run] { run.interrupt(); });
  limit->after(50ms);
  auto next = co_await run.line();
  got += ' ';
  got += next ? std::string("a line") : next.error().message;
  // The interruption is no failure of the run: the exit tells.
  auto st = co_await run.finish();
  co_return got + " " + outcome(st);
}

TEST_F(ChildRunTest, EndedWhileReading) {
  struct Case {
    std::string script;
    End end;
    std::string want;
  } cases[] = {
      {"echo one; exec sleep 600", End::interrupt,
       "one " + std::string(kReadInterrupted) + " signal: killed"},
      {"echo one; exec sleep 600", End::stop, "one signal: terminated"},
      // A child that ignores SIGTERM runs on until the time limit kills it.
      {"trap '' TERM; echo one; exec sleep 600", End::stopIgnored, "one signal: killed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loop_.run(endedWhileReading(loop_, c.script, c.end)), c.want) << c.script;
    EXPECT_TRUE(childPids().empty()) << c.script;
  }
}

TEST_F(ChildRunTest, InterruptedBeforeItStartsIsKilledAtOnce) {
  PollLoop& loop = loop_;
  auto run = [&loop]() -> Task<std::string> {
    ChildRun child(loop, {.Argv = {"/bin/sh", "-c", "exec sleep 600"}});
    (void)child.open();
    child.interrupt();
    if (auto s = co_await child.start(); !s) co_return s.error().message;
    auto l = co_await child.line();
    auto st = co_await child.finish();
    co_return (l ? std::string("a line") : l.error().message) + " " + outcome(st);
  };
  EXPECT_EQ(loop_.run(run()), std::string(kReadInterrupted) + " signal: killed");
}

TEST_F(ChildRunTest, LinesWrittenAreAnsweredAndTheEndOfInputEndsTheChild) {
  PollLoop& loop = loop_;
  auto run = [&loop]() -> Task<std::string> {
    ChildRun child(loop, {.Argv = {"/bin/sh", "-c", "while read l; do echo \"<$l>\"; done; exit 4"},
                          .WriteInput = true});
    child.killAfter(60s);
    (void)child.open();
    if (auto s = co_await child.start(); !s) co_return s.error().message;
    std::string got;
    for (std::string_view in : {"one\n", "two\n"}) {
      if (auto w = co_await child.write(in); !w) co_return w.error().message;
      auto l = co_await child.line();
      if (!l || !*l) co_return "no answer";
      got += **l;
    }
    child.closeStreams();  // the child sees the end of its input
    auto st = co_await child.finish();
    co_return got + " " + outcome(st);
  };
  EXPECT_EQ(loop_.run(run()), "<one><two> exit status 4");
}

// A loop that cannot watch pidfds (as when the system refuses one more
// registration), over a PollLoop that does everything else.
class NoPidfdWatchLoop final : public Loop {
 public:
  explicit NoPidfdWatchLoop(PollLoop& inner) : inner_(inner) {}
  Result<std::unique_ptr<Watch>> watch(int fd) override {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (target.string() == "anon_inode:[pidfd]") return fail("watch: No space left on device");
    return inner_.watch(fd);
  }
  std::unique_ptr<Deadline> deadline(std::function<void()> fn) override {
    return inner_.deadline(std::move(fn));
  }

 protected:
  void runOnWorker(std::move_only_function<void()> fn, std::coroutine_handle<> h) override {
    inner_.offload(std::move(fn)).await_suspend(h);
  }

 private:
  PollLoop& inner_;
};

TEST_F(ChildRunTest, AnExitTheLoopCannotWatchIsAwaitedWithTheLoopServingAndTheLimitArmed) {
  NoPidfdWatchLoop loop(loop_);
  // Another deadline of the loop, armed again each time it fires: it keeps
  // firing while the run waits for its child.
  int ticks = 0;
  std::unique_ptr<Deadline> tick;
  tick = loop.deadline([&] {
    ++ticks;
    tick->after(20ms);
  });
  tick->after(20ms);
  auto run = [&loop]() -> Task<Result<ExitStatus>> {
    ChildRun child(loop, {.Argv = {"/bin/sh", "-c", "exec sleep 30"}, .ReadOutput = false});
    child.killAfter(300ms);
    if (auto o = child.open(); !o) co_return std::unexpected(o.error());
    if (auto s = co_await child.start(); !s) co_return std::unexpected(s.error());
    co_return co_await child.finish();
  };
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(loop_.run(run())), "signal: killed");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << "the limit held";
  EXPECT_GE(ticks, 5) << "the loop served while the run waited";
}

TEST_F(ChildRunTest, AbandonedRunKillsAndReapsItsChild) {
  const std::string marker = dir_.file("waiting");
  const size_t fds = countOpenFds();
  auto task = whole(loop_, "touch '" + marker + "'; echo started; exec sleep 600", 0ns);
  task.start();
  for (int i = 0; i < 1000 && !std::filesystem::exists(marker); ++i) loop_.turn();
  ASSERT_TRUE(std::filesystem::exists(marker)) << "the child started";
  ASSERT_FALSE(task.done());
  ASSERT_EQ(childPids().size(), 1u);

  task = {};  // the caller went away
  EXPECT_TRUE(childPids().empty()) << "killed and reaped at once";
  EXPECT_EQ(countOpenFds(), fds);
}

}  // namespace
}  // namespace tarvex::process
