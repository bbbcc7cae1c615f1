/*
 * Starts children with posix_spawn and follows them until they are reaped. A captured run goes
 * through three pipes and one poll loop that feeds input and drains both outputs together, then
 * collects the exit status. A background child writes to files instead, and its object learns of
 * the end by waitpid without blocking, so its state changes only when one of its methods asks.
 * Both ways share the helpers for signal setup, argument pointers and deadlines, and both ignore
 * SIGPIPE before spawning.
 */
#include "support/programs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

#include "core/os.hpp"
#include "support/files.hpp"

extern char** environ;

namespace tarvex::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so call it directly after the failing call. The qualified name inside is needed
// because this function hides the outer one.
std::string errnoText(std::string_view what) {
  return std::string(what) + ": " + tarvex::errnoText(errno);
}

// Rounded down to whole milliseconds and never negative, since poll takes a negative timeout as no
// limit. With 0.9 ms left the result is 0, which runProgram already treats as expired.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Owns a spawn attribute set that resets every signal and clears the mask.
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() {
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // Ignored signals stay ignored across exec, so without this the child would inherit the
    // SIGPIPE setting of the test process.
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

// The pointers lead into the strings of argv, which must outlive the result and stay unchanged.
// The closing null marks the end of the list for posix_spawn.
std::vector<char*> argvPointers(const std::vector<std::string>& argv) {
  std::vector<char*> p;
  for (const auto& a : argv) p.push_back(const_cast<char*>(a.c_str()));
  p.push_back(nullptr);
  return p;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

void ignoreSigpipeOnce() {
  // The static initialiser runs once even when several threads arrive together.
  static const bool done = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

std::string describeWaitStatus(int exitStatus, int signal) {
  if (signal != 0) return "killed by signal " + std::to_string(signal);
  return "exit status " + std::to_string(exitStatus);
}

std::string RunResult::describe() const {
  std::ostringstream s;
  if (!startError.empty()) {
    s << "could not start: " << startError;
    return s.str();
  }
  s << describeWaitStatus(exitStatus, signal) << (timedOut ? " (timed out)" : "")
    << "\n--- stdout ---\n"
    << out << "\n--- stderr ---\n"
    << err;
  return s.str();
}

RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  ignoreSigpipeOnce();
  RunResult r;
  if (argv.empty()) {
    r.startError = "empty argument list";
    return r;
  }
  // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 below do
  // not carry the flag. A child that kept inW open would never see the end of its own input.
  int inPipe[2], outPipe[2], errPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0) {
    r.startError = errnoText("pipe");
    return r;
  }
  Fd inR(inPipe[0]), inW(inPipe[1]);
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    r.startError = errnoText("pipe");
    return r;
  }
  Fd outR(outPipe[0]), outW(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    r.startError = errnoText("pipe");
    return r;
  }
  Fd errR(errPipe[0]), errW(errPipe[1]);

  FileActions fa;
  posix_spawn_file_actions_adddup2(&fa.fa, inR.get(), 0);
  posix_spawn_file_actions_adddup2(&fa.fa, outW.get(), 1);
  posix_spawn_file_actions_adddup2(&fa.fa, errW.get(), 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa.fa, options.cwd.c_str());
  SpawnAttr attr;
  auto args = argvPointers(argv);
  pid_t pid = -1;
  int rc = options.searchPath
               ? ::posix_spawnp(&pid, args[0], &fa.fa, &attr.attr, args.data(), environ)
               : ::posix_spawn(&pid, args[0], &fa.fa, &attr.attr, args.data(), environ);
  // posix_spawn returns the error number and does not report through errno, hence strerror(rc).
  if (rc != 0) {
    r.startError = argv[0] + ": " + std::strerror(rc);
    return r;
  }
  // The child has its own copies by now. If this process kept outW or errW open, the reads below
  // would never reach end of file and the loop would run on to the deadline.
  inR.reset();
  outW.reset();
  errW.reset();
  // Poll only promises room for some bytes. A blocking write of a large input could stall while
  // the child itself waits for its output to be read, and neither would move on.
  setNonBlocking(inW.get());
  setNonBlocking(outR.get());
  setNonBlocking(errR.get());
  size_t inputDone = 0;
  if (options.input.empty()) inW.reset();

  auto deadline = Clock::now() + options.timeout;
  char buf[65536];
  // Ends when both outputs have reached end of file; input still unwritten does not keep it going.
  while (outR.get() >= 0 || errR.get() >= 0) {
    pollfd pfds[3];
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (outR.get() >= 0) {
      outIdx = n;
      pfds[n++] = {outR.get(), POLLIN, 0};
    }
    if (errR.get() >= 0) {
      errIdx = n;
      pfds[n++] = {errR.get(), POLLIN, 0};
    }
    if (inW.get() >= 0) {
      inIdx = n;
      pfds[n++] = {inW.get(), POLLOUT, 0};
    }
    int left = remainingMs(deadline);
    if (left == 0) {
      r.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    int pr = ::poll(pfds, static_cast<nfds_t>(n), left);
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) break;
    // Takes at most one buffer per round, and poll reports whatever remains. Any event counts, not
    // just POLLIN, because a hangup arrives as POLLHUP and only the read of 0 bytes then closes
    // the descriptor.
    auto drain = [&](int idx, Fd& fd, std::string& into) {
      if (idx < 0 || pfds[idx].revents == 0) return;
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0)
        into.append(buf, static_cast<size_t>(got));
      else if (got == 0 || (errno != EAGAIN && errno != EINTR))
        fd.reset();
    };
    drain(outIdx, outR, r.out);
    drain(errIdx, errR, r.err);
    if (inIdx >= 0 && pfds[inIdx].revents != 0) {
      ssize_t w =
          ::write(inW.get(), options.input.data() + inputDone, options.input.size() - inputDone);
      if (w > 0) inputDone += static_cast<size_t>(w);
      // Closing after the last byte gives the child its end of input. A child that stops reading
      // early causes EPIPE, which just ends the feeding while its output is still collected.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || inputDone == options.input.size())
        inW.reset();
    }
  }
  inW.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, std::string stdoutPath,
                           std::string stderrPath, const std::string& cwd)
    : stdoutPath_(std::move(stdoutPath)), stderrPath_(std::move(stderrPath)) {
  ignoreSigpipeOnce();
  if (argv.empty()) {
    startError_ = "empty argument list";
    return;
  }
  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa.fa, 1, stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&fa.fa, 2, stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // File actions run in order, so the output paths above are resolved against the test's own
  // directory, while a relative argv[0] is looked up from cwd.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa.fa, cwd.c_str());
  SpawnAttr attr;
  auto args = argvPointers(argv);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0], &fa.fa, &attr.attr, args.data(), environ);
  if (rc != 0) {
    startError_ = argv[0] + ": " + std::strerror(rc);
    return;
  }
  pid_ = pid;
}

ChildProcess::~ChildProcess() { stop(); }

void ChildProcess::reaped(int status) {
  reaped_ = true;
  if (WIFEXITED(status)) exitStatus_ = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) termSignal_ = WTERMSIG(status);
}

// WNOHANG yields 0 while the child runs and its pid once it has ended. That second answer also
// reaps it, so the status is stored at once; it cannot be fetched again.
bool ChildProcess::alive() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped(status);
    return false;
  }
  return r == 0;
}

bool ChildProcess::waitExit(Millis timeout) {
  auto deadline = Clock::now() + timeout;
  // The child is checked before the clock, so even a zero timeout notices one that has already
  // ended.
  while (alive()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void ChildProcess::stop() {
  // Once reaped, the pid may belong to another process, so no signal may be sent to it.
  if (pid_ <= 0 || reaped_) return;
  if (!alive()) return;
  ::kill(pid_, SIGTERM);
  if (waitExit(3s)) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped(status);
}

std::string ChildProcess::stdoutText() const { return readFile(stdoutPath_); }
std::string ChildProcess::stderrText() const { return readFile(stderrPath_); }

std::optional<std::string> ChildProcess::waitForStderrLine(std::string_view needle,
                                                           Millis timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Taken before the file is read: if the child had already ended, this read sees everything it
    // wrote. Asking afterwards could miss a line written between the read and the exit.
    bool wasAlive = alive();
    for (const auto& line : splitLines(stderrText()))
      if (line.find(needle) != std::string::npos) return line;
    if (!wasAlive || Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

std::string outputOf(const std::vector<std::string>& argv) {
  RunOptions o;
  o.searchPath = true;
  RunResult r = runProgram(argv, o);
  if (!r.startError.empty() || r.exitStatus != 0) {
    // Marks the test as failed but does not leave it; the caller still receives whatever output
    // was captured.
    ADD_FAILURE() << (argv.empty() ? "" : argv[0]) << " failed: " << r.describe();
  }
  return r.out;
}

}  // namespace tarvex::testsupport
