/*
 * Starts real programs such as sh, sed and sleep and checks what the parent sees of them: how they
 * ended, what they wrote, and which descriptors and signal settings reached them. Tests that need
 * output give the child a pipe, close their own write end, read to end-of-stream and then reap.
 * The tests share this process's descriptor table, signal dispositions and list of children. Leaks
 * are therefore found by counting descriptors or child pids, which works only if no earlier test
 * left a child behind.
 */
#include "process/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "process/line_reader.hpp"
#include "process/test_util.hpp"
#include "support/proc.hpp"

namespace tarvex::process {
namespace {

using testing::childPids;
using testing::countOpenFds;

// Runs argv with standard output captured; standard input and error null.
struct Captured {
  ExitStatus status;
  std::string out;
};
Captured runCapture(const std::vector<std::string>& argv) {
  // Opened for both directions because one descriptor serves as the child's input and its error
  // output.
  auto nul = openNullDevice(O_RDWR);
  auto pipe = makePipe();
  EXPECT_TRUE(nul && pipe);
  auto child = spawnProcess(SpawnOptions{argv, nul->get(), pipe->second.get(), nul->get()});
  EXPECT_TRUE(child) << child.error().message;
  // The child has its own copy by now. While this one stayed open, the read loop would never see
  // end-of-stream.
  pipe->second.reset();
  Captured c;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipe->first.get(), buf, sizeof buf)) > 0) c.out.append(buf, n);
  // Reaped only after the pipe is drained: a child that writes more than the pipe holds blocks
  // until someone reads, and would never exit.
  auto st = child->wait();
  EXPECT_TRUE(st);
  c.status = *st;
  return c;
}

// The statuses are built by hand, so the core dump texts don't depend on whether this system
// writes cores.
TEST(ExitStatus, Texts) {
  struct Case {
    ExitStatus st;
    const char* text;
    bool success;
  } cases[] = {
      {{CLD_EXITED, 0}, "exit status 0", true},
      {{CLD_EXITED, 1}, "exit status 1", false},
      {{CLD_EXITED, 255}, "exit status 255", false},
      {{CLD_KILLED, SIGKILL}, "signal: killed", false},
      {{CLD_KILLED, SIGTERM}, "signal: terminated", false},
      {{CLD_DUMPED, SIGABRT}, "signal: aborted (core dumped)", false},
      {{CLD_DUMPED, SIGSEGV}, "signal: segmentation fault (core dumped)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.st.text(), c.text);
    EXPECT_EQ(c.st.success(), c.success) << c.text;
  }
}

TEST(Spawn, ReportsHowTheChildEnded) {
  struct Case {
    const char* script;
    const char* text;
  } cases[] = {
      {"exit 0", "exit status 0"},
      {"exit 3", "exit status 3"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runCapture({"/bin/sh", "-c", c.script}).status.text(), c.text) << c.script;
  }
}

// The name with a slash is tried as a path and the other is searched along PATH; both must give
// the same reason.
TEST(Spawn, StartFailureNamesProgramAndReason) {
  // Counted before the null device is opened and compared after it is closed, so a difference can
  // only come from the failed spawns.
  size_t fds = countOpenFds();
  auto nul = openNullDevice(O_RDWR);
  ASSERT_TRUE(nul);
  for (std::string prog : {"/no/such/program", "tarvex-no-such-program"}) {
    auto c = spawnProcess(SpawnOptions{{prog}, nul->get(), nul->get(), nul->get()});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, "unable to start " + prog + ": No such file or directory");
  }
  nul->reset();
  EXPECT_EQ(countOpenFds(), fds);
  EXPECT_TRUE(childPids().empty());
}

TEST(Spawn, LooksUpPathAndPassesArgv0Unchanged) {
  // The kernel separates the arguments in cmdline with NUL bytes, which tr turns into line feeds.
  // The first line must be "sh" as given, not the path found for it, and "a b" must stay one
  // argument.
  auto c = runCapture({"sh", "-c", "tr '\\0' '\\n' < /proc/$$/cmdline", "x", "a b"});
  EXPECT_TRUE(c.status.success());
  EXPECT_EQ(c.out, "sh\n-c\ntr '\\0' '\\n' < /proc/$$/cmdline\nx\na b\n");
}

TEST(Spawn, ChildGetsOnlyItsStreamsDefaultSignalsAndEmptyMask) {
  // A descriptor some library left inheritable, a blocked signal and an
  // ignored one in the parent: none of them may reach the child.
  Fd leaky(::dup(0));
  // dup() leaves close-on-exec off, so it is the closefrom action in spawnProcess that keeps this
  // descriptor from the child.
  ASSERT_TRUE(leaky.valid());
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ign {
  }, oldTerm{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGTERM, &ign, &oldTerm), 0);

  auto fds = runCapture({"/bin/sh", "-c", "ls /proc/$$/fd"});
  // The spawned program reads its own status (a shell in between would
  // block signals around its own forks).
  auto c = runCapture({"sed", "-n", "s/^Sig\\(Blk\\|Ign\\):\\t//p", "/proc/self/status"});

  // Restored before the checks, since a failed ASSERT leaves the test at once and later tests
  // would inherit the changed signal state.
  sigaction(SIGTERM, &oldTerm, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_TRUE(fds.status.success());
  EXPECT_EQ(fds.out, "0\n1\n2\n");
  ASSERT_TRUE(c.status.success());
  unsigned long long blocked = 1, ignored = 1;
  // SigBlk precedes SigIgn in the status file. Each is a hexadecimal mask with signal n at bit n -
  // 1, so signals 32 and 33 give 0x180000000.
  ASSERT_EQ(std::sscanf(c.out.c_str(), "%llx %llx", &blocked, &ignored), 2) << c.out;
  EXPECT_EQ(blocked, 0u);
  // glibc's posix_spawn leaves its own two internal signals (32 and 33,
  // which no sigset_t of a program can hold) ignored; every other signal
  // has its default disposition.
  EXPECT_EQ(ignored & ~0x180000000ull, 0u) << std::hex << ignored;
}

// In the third case the flag alone achieves nothing: it only leaves SIGPIPE out of the signals
// reset, so the parent's default carries over.
TEST(Spawn, SigpipeIsKeptIgnoredOnlyWhenAskedAndTheParentsDispositionStays) {
  struct Case {
    bool parentIgnores;
    bool keep;
    bool childIgnores;
  } cases[] = {
      {true, false, false},
      {true, true, true},
      {false, true, false},
  };
  struct sigaction saved {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &saved), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.parentIgnores << c.keep);
    struct sigaction set {};
    set.sa_handler = c.parentIgnores ? SIG_IGN : SIG_DFL;
    ASSERT_EQ(sigaction(SIGPIPE, &set, nullptr), 0);
    auto nul = openNullDevice(O_RDWR);
    auto pipe = makePipe();
    ASSERT_TRUE(nul && pipe);
    SpawnOptions spec{{"sed", "-n", "s/^SigIgn:\\t//p", "/proc/self/status"},
                      nul->get(),
                      pipe->second.get(),
                      nul->get()};
    spec.IgnoreSigpipe = c.keep;
    auto child = spawnProcess(spec);
    struct sigaction now {};
    // Read straight after the spawn and before the saved disposition returns, otherwise the
    // comparison below would test the restore instead.
    sigaction(SIGPIPE, nullptr, &now);
    sigaction(SIGPIPE, &saved, nullptr);
    ASSERT_TRUE(child) << child.error().message;
    EXPECT_EQ(now.sa_handler, set.sa_handler) << "the parent's disposition was changed";
    pipe->second.reset();
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(pipe->first.get(), buf, sizeof buf)) > 0) out.append(buf, n);
    ASSERT_TRUE(child->wait());
    unsigned long long ignored = 0;
    ASSERT_EQ(std::sscanf(out.c_str(), "%llx", &ignored), 1) << out;
    // SIGPIPE is 13, so its bit is 12 (0x1000), shifted down to bit 0 here.
    EXPECT_EQ((ignored >> (SIGPIPE - 1)) & 1, c.childIgnores ? 1u : 0u) << std::hex << ignored;
  }
}

TEST(Spawn, SourcesAmongTheStandardDescriptorsAreNotClobbered) {
  // As in a server started with its standard input closed: the pipe that
  // becomes the child's standard output sits at descriptor 0.
  Fd saved(::dup(0));
  auto p = makePipe();
  auto nul = openNullDevice(O_RDWR);
  ASSERT_TRUE(saved.valid() && p && nul);
  ASSERT_EQ(::dup2(p->second.get(), 0), 0);
  p->second.reset();
  // Plain dup2 calls in order would put the null device over descriptor 0 before it was copied to
  // 1, and "hi" would be lost. Copying low sources above 2 first avoids that.
  auto c = spawnProcess(SpawnOptions{{"/bin/sh", "-c", "echo hi"}, nul->get(), 0, nul->get()});
  ::dup2(saved.get(), 0);  // also closes the pipe's write end at 0
  ASSERT_TRUE(c) << c.error().message;
  char buf[16];
  // With no write end left in this process, a child that wrote nothing yields 0 here instead of a
  // hang.
  ssize_t n = ::read(p->first.get(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "hi\n");
  EXPECT_TRUE(c->wait()->success());
}

TEST(Child, SignalAfterReapFailsAndDestructorReaps) {
  auto nul = openNullDevice(O_RDWR);
  ASSERT_TRUE(nul);
  {
    // The sleep far outlasts the test, so a destructor that waited without killing would show as a
    // long stall.
    auto c = spawnProcess(SpawnOptions{{"sleep", "600"}, nul->get(), nul->get(), nul->get()});
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->running());
    EXPECT_EQ(childPids().size(), 1u);
    // Destroyed while running: killed and reaped.
  }
  EXPECT_TRUE(childPids().empty());

  auto c = spawnProcess(SpawnOptions{{"sleep", "600"}, nul->get(), nul->get(), nul->get()});
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->signal(SIGKILL));
  auto st = c->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->text(), "signal: killed");
  EXPECT_FALSE(c->running());
  // wait() has marked the child reaped, so signal() refuses before sending; the pid could already
  // belong to another process.
  EXPECT_FALSE(c->signal(SIGKILL));
  auto again = c->wait();  // the first outcome again
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text(), "signal: killed");
  EXPECT_TRUE(childPids().empty());
}

TEST(WriteAll, BrokenPipeIsAnError) {
  auto p = makePipe();
  ASSERT_TRUE(p);
  p->first.reset();
  // With no reader left, the write raises SIGPIPE, which by default ends the process. The test
  // sets no disposition itself, and gets an error back only where that signal isn't fatal.
  auto r = writeAll(p->second.get(), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "write: Broken pipe");
}

}  // namespace
}  // namespace tarvex::process
