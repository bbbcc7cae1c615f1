#include "process/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>

// Debian 12's glibc declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

extern char** environ;

namespace tarvex::process {

namespace {

// Takes the error number as an argument, so errno is read at the call, before building the string
// can change it.
std::unexpected<Error> failErrno(std::string_view what, int err) {
  std::string m(what);
  m += ": ";
  m += errnoText(err);
  return fail(std::move(m));
}

}  // namespace

// pipe2 sets close-on-exec as the pipe is made, so a program started by another thread at that
// moment cannot inherit either end.
Result<std::pair<Fd, Fd>> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return failErrno("pipe", errno);
  return std::pair<Fd, Fd>{Fd(fds[0]), Fd(fds[1])};
}

Result<Fd> openNullDevice(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return failErrno("open /dev/null", errno);
  return Fd(fd);
}

// The current flags are read first so that the other status flags survive. O_NONBLOCK belongs to
// the open file description, so duplicates of fd change with it.
Result<> setNonBlocking(int fd, bool on) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0) return failErrno("fcntl", errno);
  int want = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
  if (want != fl && ::fcntl(fd, F_SETFL, want) != 0) return failErrno("fcntl", errno);
  return {};
}

// A number without a description, say 99, gives "signal: signal 99", because the fallback text is
// appended to the same prefix.
std::string ExitStatus::text() const {
  if (code == CLD_EXITED) return "exit status " + std::to_string(status);
  std::string t = "signal: ";
  const char* d = sigdescr_np(status);
  if (d != nullptr) {
    // The cast to unsigned char is needed because tolower is undefined for negative char values
    // other than EOF.
    for (const char* c = d; *c != '\0'; ++c) {
      t += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    }
  } else {
    t += "signal " + std::to_string(status);
  }
  if (code == CLD_DUMPED) t += " (core dumped)";
  return t;
}

Child::~Child() {
  if (running()) {
    (void)signal(SIGKILL);
    (void)wait();
  }
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      reaped_(other.reaped_.load()),
      status_(other.status_) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (running()) {
      (void)signal(SIGKILL);
      (void)wait();
    }
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    reaped_.store(other.reaped_.load());
    status_ = other.status_;
  }
  return *this;
}

Result<> Child::signal(int sig) const {
  if (!pidfd_.valid()) return fail("process not started");
  if (reaped_.load(std::memory_order_acquire)) return fail("process already finished");
  // The leader through its pidfd (it may have left the group), then the
  // group, which outlives a leader that has exited but is not reaped; a
  // member that made a group of its own is out of reach.
  int err = 0;
  if (::pidfd_send_signal(pidfd_.get(), sig, nullptr, 0) != 0) err = errno;
  if (::kill(-pid_, sig) == 0) return {};
  if (err != 0) return failErrno("signal", err);
  return {};
}

bool Child::exited() const {
  if (!pidfd_.valid() || reaped_.load(std::memory_order_acquire)) return true;
  siginfo_t info{};
  return ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                  WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid != 0;
}

Result<ExitStatus> Child::wait() {
  if (!pidfd_.valid()) return fail("process not started");
  if (reaped_.load(std::memory_order_acquire)) return status_;
  siginfo_t info{};
  // Waited for without reaping first: while the child is unreaped its group
  // id cannot be taken by another process, so what is left of the group is
  // ended safely.
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                  WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return failErrno("wait", errno);
  }
  (void)::kill(-pid_, SIGKILL);
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                  WEXITED) != 0) {
    if (errno != EINTR) return failErrno("wait", errno);
  }
  status_ = ExitStatus{info.si_code, info.si_status};
  reaped_.store(true, std::memory_order_release);
  return status_;
}

namespace {

// posix_spawn attributes and file actions, released on every way out.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  // Each flag is set only after its init call succeeded, so an early return never destroys an
  // uninitialized object.
  bool attrOk = false;
  bool actionsOk = false;
  ~SpawnSetup() {
    if (actionsOk) posix_spawn_file_actions_destroy(&actions);
    if (attrOk) posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

Result<Child> spawnProcess(const SpawnOptions& what) {
  if (what.Argv.empty()) return fail("unable to start a process: no program given");
  const std::string& program = what.Argv[0];
  auto startFailure = [&](int err) {
    return fail("unable to start " + program + ": " + errnoText(err));
  };
  if (what.StdinFd < 0 || what.StdoutFd < 0 || what.StderrFd < 0) return startFailure(EBADF);
  // A source among 0..2 (a server started with a standard stream closed
  // gets pipes there) could be overwritten by an earlier dup2 in the child:
  // such sources are first copied above 2.
  int from[3] = {what.StdinFd, what.StdoutFd, what.StderrFd};
  Fd moved[3];
  for (int i = 0; i < 3; ++i) {
    if (from[i] > 2) continue;
    moved[i].reset(::fcntl(from[i], F_DUPFD_CLOEXEC, 3));
    if (!moved[i].valid()) return startFailure(errno);
    from[i] = moved[i].get();
  }

  SpawnSetup s;
  if (int e = posix_spawnattr_init(&s.attr); e != 0) return startFailure(e);
  s.attrOk = true;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  if (what.IgnoreSigpipe) {
    // posix_spawn cannot set SIG_IGN, but an ignored signal that is not
    // reset stays ignored across exec.
    sigdelset(&all, SIGPIPE);
  }
  if (int e = posix_spawnattr_setsigdefault(&s.attr, &all); e != 0) return startFailure(e);
  if (int e = posix_spawnattr_setsigmask(&s.attr, &none); e != 0) return startFailure(e);
  // A group of its own (id = the child's pid): a limit ends the child and
  // what it started together.
  if (int e = posix_spawnattr_setpgroup(&s.attr, 0); e != 0) return startFailure(e);
  if (int e = posix_spawnattr_setflags(
          &s.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
      e != 0) {
    return startFailure(e);
  }
  if (int e = posix_spawn_file_actions_init(&s.actions); e != 0) return startFailure(e);
  s.actionsOk = true;
  for (int target = 0; target < 3; ++target) {
    if (int e = posix_spawn_file_actions_adddup2(&s.actions, from[target], target); e != 0) {
      return startFailure(e);
    }
  }
  // Descriptors that some library opened without close-on-exec stay out too.
  if (int e = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3); e != 0) {
    return startFailure(e);
  }

  std::vector<char*> argv;
  argv.reserve(what.Argv.size() + 1);
  for (const std::string& a : what.Argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // glibc reports exec failures (a missing program) through the return value.
  if (int e = posix_spawnp(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), environ);
      e != 0) {
    return startFailure(e);
  }
  // The child cannot be reaped by anyone else, so its pid stays valid (at
  // worst as a zombie) until the pidfd holds it.
  int pidfd = ::pidfd_open(pid, 0);
  if (pidfd < 0) {
    int e = errno;
    ::kill(pid, SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
    }
    return startFailure(e);
  }
  // pidfd_open gives close-on-exec descriptors.
  return Child(pid, Fd(pidfd));
}

void ignoreSigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace tarvex::process
