// The operating-system seam shared by the whole tree: the text of an errno
// value, an owning file descriptor, a loop that writes everything, reading a
// whole file, the wall clock, and what the machine lets this process have (its CPUs, its
// descriptor limit, its task budget), read from the system when asked. It
// sets no CPU placement or scheduling policy: the kernel decides both.
// Thread-safe; Fd is a move-only owner used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace tarvex {

// The wall clock as Unix time in whole seconds (rounded down), read from the
// precise clock: what an expiry is compared with. time(2) reads a coarse
// clock that lags the second by up to a tick, so it would still name the
// second before for the first milliseconds of the next.
int64_t wallClockSeconds();

// The OS text for an errno value, for example "Broken pipe"; "Unknown error
// N" for a value the C library does not know.
std::string errnoText(int err);

// An owned file descriptor, closed on destruction. -1 means none.
class Fd final {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the held descriptor (ignoring failures) and takes fd.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Writes all of data to fd, retrying interrupted calls. Errors carry the OS
// text, for example "write: Broken pipe"; a full non-blocking fd is such an
// error too.
Result<> writeAll(int fd, std::string_view data);

// Appends the whole content of the file at path to into. On failure into
// keeps what was read, and the error names the call and the path: "open
// /etc/x: No such file or directory", "read /etc/x: Is a directory".
Result<> readWholeFile(const std::string& path, std::string& into);

// What the machine lets this process have, read when asked (they may change
// while it runs):
// The CPUs this process may run on (its affinity mask), at least one.
size_t usableCpus();
// The soft limit of open descriptors; 0 when unknown or unlimited.
size_t openFileLimit();
// Raises the soft limit of open descriptors to the hard limit.
void raiseOpenFileLimit();
// The tasks (threads and processes) this process may have: the smaller of
// RLIMIT_NPROC and its cgroup's pids.max; 0 when neither limits it.
size_t taskBudget();

}  // namespace tarvex
