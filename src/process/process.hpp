// The operating-system seam for child processes: owning descriptors, pipes,
// spawning a program with explicit standard streams, and a child handle held
// by pidfd that is always reaped. Every descriptor made here is
// close-on-exec. Fd and Child are move-only owners; Child::signal may be
// called from any thread, everything else belongs to the owner's thread.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/os.hpp"

namespace tarvex::process {

// A pipe made with pipe2(O_CLOEXEC): {read end, write end}.
Result<std::pair<Fd, Fd>> makePipe();

// The null device opened with flags | O_CLOEXEC (O_RDONLY or O_WRONLY).
Result<Fd> openNullDevice(int flags);

// Sets or clears O_NONBLOCK on fd.
Result<> setNonBlocking(int fd, bool on);

// How a child ended, from waitid: code is CLD_EXITED, CLD_KILLED or
// CLD_DUMPED; status the exit status or the signal number.
struct ExitStatus {
  int code = 0;
  int status = 0;

  bool success() const { return code == CLD_EXITED && status == 0; }
  // "exit status 1", "signal: killed", "signal: aborted (core dumped)": the
  // signal's description in lower case.
  std::string text() const;
};

struct SpawnOptions;

// A started child, held by its pidfd, leading a process group of its own
// (its id is the child's pid), so that what it starts (a shell's rrdtool, a
// wrapper's writer) is signalled with it. Move-only. If it is still running
// when the handle is destroyed, its group is sent SIGKILL and it is reaped,
// so no child is ever left a zombie.
class Child final {
 public:
  Child() = default;
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const noexcept { return pid_; }
  int pidfd() const noexcept { return pidfd_.get(); }
  // True from start until wait() has reaped the child.
  bool running() const noexcept { return pidfd_.valid() && !reaped_.load(); }

  // Sends sig to the child through the pidfd and to every process left in
  // its group; owner's thread, never blocks. Never sends once the child has
  // been reaped (then fails): until then the group's id cannot be reused.
  Result<> signal(int sig) const;

  // Whether the child has exited (and waits to be reaped); never blocks.
  bool exited() const;

  // Waits for the child to end and reaps it (waitid P_PIDFD); before the
  // reap, whatever is left in its group is sent SIGKILL, so nothing the
  // child started outlives it. Owner only; called again it returns the
  // first outcome.
  Result<ExitStatus> wait();

 private:
  friend Result<Child> spawnProcess(const SpawnOptions&);
  Child(pid_t pid, Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  pid_t pid_ = -1;
  Fd pidfd_;
  std::atomic<bool> reaped_{false};
  ExitStatus status_;
};

// What to start. argv[0] is the program: looked up along PATH when it holds
// no slash, and passed unchanged as the child's argv[0]. The three
// descriptors (borrowed, must be open) become the child's 0, 1 and 2.
struct SpawnOptions {
  std::vector<std::string> Argv;
  int StdinFd = -1;
  int StdoutFd = -1;
  int StderrFd = -1;
  // Start the child with SIGPIPE ignored instead of at its default: a write
  // to a closed socket or pipe then fails with EPIPE rather than killing it.
  // Takes effect only while this process ignores SIGPIPE (the server does
  // from start-up): posix_spawn can keep an ignored disposition through
  // exec but cannot set one.
  bool IgnoreSigpipe = false;
};

// Starts the child with posix_spawnp in a new process group that it leads:
// the server's environment and working directory, only its three standard
// streams (every other descriptor is
// closed in the child), default dispositions for all signals (with
// what.IgnoreSigpipe, SIGPIPE keeps this process's disposition instead) and
// an empty signal mask. Changes no disposition of this process. On failure
// the error names the program and the OS reason: "unable to start
// /no/such/sh: No such file or directory".
Result<Child> spawnProcess(const SpawnOptions& what);

// Sets SIGPIPE to be ignored in this process, so a write to a dead child is
// an error rather than the end of the server; main calls it once at
// start-up. Children still start with the default disposition unless
// SpawnOptions::IgnoreSigpipe asks to keep it.
void ignoreSigpipe();

}  // namespace tarvex::process
