#include "core/os.hpp"

#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvex {

std::string errnoText(int err) {
  const char* d = strerrordesc_np(err);
  if (d != nullptr) return d;
  return "Unknown error " + std::to_string(err);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);  // never retried: the descriptor is gone either way
  fd_ = fd;
}

Result<> writeAll(int fd, std::string_view data, const WriteGate* gate) {
  size_t written = 0;
  for (;;) {
    auto all = writeSome(fd, data, written, gate);
    if (!all) return std::unexpected(all.error());
    if (*all) return {};
    if (gate == nullptr) return fail("write: " + errnoText(EAGAIN));
    if (auto w = gate->wait(fd); !w) return w;
  }
}

Result<bool> writeSome(int fd, std::string_view data, size_t& written, const WriteGate* gate) {
  while (written < data.size()) {
    if (gate != nullptr) {
      if (auto c = gate->check(); !c) return std::unexpected(c.error());
    }
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n >= 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    // The gate closes before the reader goes away (a kill raises it first),
    // so a write that failed because of the gate reports the gate's reason.
    if (gate != nullptr) {
      if (auto c = gate->check(); !c) return std::unexpected(c.error());
    }
    if (err == EAGAIN) return false;
    return fail("write: " + errnoText(err));
  }
  return true;
}

Result<> readWholeFile(const std::string& path, std::string& into) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return fail("open " + path + ": " + errnoText(errno));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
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
  return std::max(1u, std::thread::hardware_concurrency());
}

std::vector<int> processCpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  if (sched_getaffinity(getpid(), sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  return cpus;
}

bool runThisThreadOn(const std::vector<int>& cpus) {
  std::vector<int> all;
  const std::vector<int>* which = &cpus;
  if (cpus.empty()) {
    all = processCpus();
    which = &all;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : *which) {
    if (c >= 0 && c < CPU_SETSIZE) CPU_SET(c, &set);
  }
  if (CPU_COUNT(&set) == 0) return false;
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

namespace {

// The loops that joined, and the pauses held; a change of either
// reschedules the loops under the lock, so the last change wins.
struct Patience {
  std::mutex mu;
  std::vector<pid_t> loops;
  size_t pauses = 0;
};

Patience& patience() {
  static Patience* p = new Patience;  // outlives every thread
  return *p;
}

void setPatient(pid_t tid, bool patient) {
  sched_param none{};
  (void)sched_setscheduler(tid, patient ? SCHED_BATCH : SCHED_OTHER, &none);
}

}  // namespace

bool PatientLoops::join() {
  if (sched_getscheduler(0) != SCHED_OTHER) return false;
  pid_t self = gettid();
  Patience& p = patience();
  std::lock_guard lock(p.mu);
  p.loops.push_back(self);
  if (p.pauses == 0) setPatient(self, true);
  return true;
}

void PatientLoops::leave() {
  pid_t self = gettid();
  Patience& p = patience();
  std::lock_guard lock(p.mu);
  auto it = std::find(p.loops.begin(), p.loops.end(), self);
  if (it == p.loops.end()) return;
  p.loops.erase(it);
  setPatient(self, false);
}

PatientLoops::Pause::Pause() {
  Patience& p = patience();
  std::lock_guard lock(p.mu);
  if (p.pauses++ == 0) {
    for (pid_t t : p.loops) setPatient(t, false);
  }
}

PatientLoops::Pause::~Pause() {
  Patience& p = patience();
  std::lock_guard lock(p.mu);
  if (--p.pauses == 0) {
    for (pid_t t : p.loops) setPatient(t, true);
  }
}

bool scheduleThisThreadAsTheProcess() {
  int policy = sched_getscheduler(getpid());
  sched_param param{};
  if (policy < 0 || sched_getparam(getpid(), &param) != 0) return false;
  if (sched_getscheduler(0) == policy) return true;
  return sched_setscheduler(0, policy, &param) == 0;
}

uint64_t cpuIdleTime(int cpu) {
  // "cpuN user nice system idle iowait ...", in clock ticks.
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen("/proc/stat", "re"), std::fclose);
  if (!f) return 0;
  const std::string want = "cpu" + std::to_string(cpu) + " ";
  char line[512];
  while (std::fgets(line, sizeof line, f.get()) != nullptr) {
    if (std::strncmp(line, "cpu", 3) != 0) break;
    if (std::strncmp(line, want.c_str(), want.size()) != 0) continue;
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0;
    if (std::sscanf(line + want.size(), "%llu %llu %llu %llu %llu", &user, &nice, &system, &idle,
                    &iowait) != 5) {
      return 0;
    }
    long tick = ::sysconf(_SC_CLK_TCK);
    return tick > 0 ? (idle + iowait) * (1'000'000'000ull / static_cast<uint64_t>(tick)) : 0;
  }
  return 0;
}

uint64_t thisThreadRunDelay() {
  // "on-CPU time, run delay, timeslices", in nanoseconds.
  Fd f(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC));
  if (!f.valid()) return 0;
  char buf[128];
  ssize_t n = ::read(f.get(), buf, sizeof buf - 1);
  if (n <= 0) return 0;
  buf[n] = '\0';
  unsigned long long onCpu = 0, delay = 0;
  if (std::sscanf(buf, "%llu %llu", &onCpu, &delay) != 2) return 0;
  return delay;
}

size_t openFileLimit() {
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<size_t>(lim.rlim_cur);
}

void raiseOpenFileLimit() {
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

size_t taskBudget() {
  size_t budget = 0;
  auto lower = [&](size_t v) {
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
      if (!path.empty() && path.back() == '\n') path.pop_back();
    }
  }
  std::fclose(f);
  if (path.empty()) return budget;
  std::FILE* m = std::fopen(("/sys/fs/cgroup" + path + "/pids.max").c_str(), "re");
  if (m == nullptr) return budget;
  unsigned long long v = 0;
  if (std::fscanf(m, "%llu", &v) == 1) lower(static_cast<size_t>(v));  // "max" reads nothing
  std::fclose(m);
  return budget;
}

}  // namespace tarvex
