/*
 * Wraps system calls for descriptors, files, the clock and process limits, sharing no state
 * between the functions. writeAll and readWholeFile retry EINTR and turn other failures into
 * messages built with errnoText. The limit queries return a plain number instead, with a fallback
 * where the system gives no answer.
 */
#include "core/os.hpp"

#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

namespace tarvex {

std::string errnoText(int err) {
  const char* d = strerrordesc_np(err);
  if (d != nullptr) return d;
  return "Unknown error " + std::to_string(err);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  // release() empties other before reset() closes the descriptor held here, so two owners never
  // hold the same number.
  if (this != &other) reset(other.release());
  return *this;
}

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);  // never retried: the descriptor is gone either way
  fd_ = fd;
}

Result<> writeAll(int fd, std::string_view data) {
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n >= 0) {
      // A write may take only part: if 4 of 10 bytes go out, the next call offers the 6 from
      // offset 4.
      written += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    return fail("write: " + errnoText(errno));
  }
  return {};
}

Result<> readWholeFile(const std::string& path, std::string& into) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return fail("open " + path + ": " + errnoText(errno));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    // A directory opens read-only without error, so it is this call that fails, with EISDIR.
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read " + path + ": " + errnoText(errno));
    }
    if (n == 0) return {};
    into.append(buf, static_cast<size_t>(n));
  }
}

size_t usableCpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  // hardware_concurrency() may return 0 when it cannot tell, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

size_t openFileLimit() {
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<size_t>(lim.rlim_cur);
}

void raiseOpenFileLimit() {
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    // Raising the soft limit up to the hard one needs no privilege.
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

size_t taskBudget() {
  size_t budget = 0;
  auto lower = [&](size_t v) {
    // A budget of 0 means no limit found yet, so the first non-zero value is taken: 4096 then 512
    // gives 512, and a later 1000 changes nothing.
    if (v != 0 && (budget == 0 || v < budget)) budget = v;
  };
  struct rlimit lim;
  if (getrlimit(RLIMIT_NPROC, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    lower(static_cast<size_t>(lim.rlim_cur));
  }
  // The unified hierarchy's line "0::/path" names the process's cgroup.
  std::FILE* f = std::fopen("/proc/self/cgroup", "re");
  if (f == nullptr) return budget;
  char line[4096];
  std::string path;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::string_view l(line);
    if (l.starts_with("0::")) {
      path = std::string(l.substr(3));
      // fgets keeps the line break, which would otherwise end up inside the pids.max path.
      if (!path.empty() && path.back() == '\n') path.pop_back();
    }
  }
  std::fclose(f);
  if (path.empty()) return budget;
  std::FILE* m = std::fopen(("/sys/fs/cgroup" + path + "/pids.max").c_str(), "re");
  // The root cgroup has no pids.max, so a failed open leaves the budget as RLIMIT_NPROC set it.
  if (m == nullptr) return budget;
  unsigned long long v = 0;
  if (std::fscanf(m, "%llu", &v) == 1) lower(static_cast<size_t>(v));  // "max" reads nothing
  std::fclose(m);
  return budget;
}

int64_t wallClockSeconds() {
  struct timespec ts {};
  (void)::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

}  // namespace tarvex
