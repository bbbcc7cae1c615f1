#include "core/log.hpp"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/os.hpp"

namespace tarvex {
namespace {

// The "YYYY/MM/DD HH:MM:SS " prefix, formatted at most once per second on
// each thread, so no lock is needed for it.
struct StampCache {
  time_t second = -1;
  char text[32] = {};
};

// Lines of several threads never interleave. A line of at most PIPE_BUF
// bytes goes out in one write(2), which is atomic for pipes, ttys and (on
// Linux) regular files, so such lines need no mutual exclusion among
// themselves: they share a reader-writer lock, whose shared side costs one
// atomic update and never sleeps unless a long line is being written. A
// longer line may take several writes, so it holds the lock alone. Writers
// are preferred, so a steady flow of short lines cannot starve a long one.
//
// A lock that cannot be had (its set-up failed, or taking it failed) is not
// taken: the line is written unlocked rather than dropped, delayed or made a
// reason to end the process. A short line stays whole anyway; only a long
// one may then interleave with others. Unlocking a lock not held would be
// undefined, so unlock() is called only after a lock() that succeeded.
class LineLock final {
 public:
  LineLock() {
    pthread_rwlockattr_t attr;
    bool withAttr = pthread_rwlockattr_init(&attr) == 0;
    if (withAttr) {
      // Without the preference the lock still works, only fairness is lost.
      (void)pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    }
    usable_ = pthread_rwlock_init(&lock_, withAttr ? &attr : nullptr) == 0;
    if (withAttr) pthread_rwlockattr_destroy(&attr);
  }
  LineLock(const LineLock&) = delete;
  LineLock& operator=(const LineLock&) = delete;

  // True when the lock is now held (shared, or alone); false leaves it
  // untouched.
  bool lockShort() { return usable_ && pthread_rwlock_rdlock(&lock_) == 0; }
  bool lockLong() { return usable_ && pthread_rwlock_wrlock(&lock_) == 0; }
  // Only after a lockShort or lockLong that returned true; then it cannot
  // fail (its one error is a lock not held).
  void unlock() { (void)pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
  bool usable_ = false;  // pthread_rwlock_init succeeded
};

LineLock& lineLock() {
  static LineLock lock;  // no destructor: lines logged while the process exits still find it
  return lock;
}

// The stamp of this second, with its length.
std::string_view stamp() {
  thread_local StampCache c;
  thread_local size_t len = 0;
  time_t now = time(nullptr);
  if (now != c.second) {
    struct tm tm;
    localtime_r(&now, &tm);
    len = strftime(c.text, sizeof c.text, "%Y/%m/%d %H:%M:%S ", &tm);
    c.second = now;
  }
  return {c.text, len};
}

void writeNow(std::string_view line) {
  LineLock& lock = lineLock();
  bool held = line.size() <= PIPE_BUF ? lock.lockShort() : lock.lockLong();
  // Errors are dropped: there is nowhere to report them.
  (void)writeAll(STDERR_FILENO, line);
  if (held) lock.unlock();
}

// The lines this thread gathers while it defers them: whole lines, at most
// PIPE_BUF bytes in all, so that one write puts them out unbroken.
struct Gathered {
  bool deferring = false;
  size_t size = 0;
  char text[PIPE_BUF];
};

thread_local Gathered gathered;

void flushGathered() {
  if (gathered.size == 0) return;
  writeNow({gathered.text, gathered.size});
  gathered.size = 0;
}

void writeLine(std::string_view line) {
  if (!gathered.deferring || line.size() > PIPE_BUF) {
    flushGathered();
    writeNow(line);
    return;
  }
  if (line.size() > PIPE_BUF - gathered.size) flushGathered();
  std::memcpy(gathered.text + gathered.size, line.data(), line.size());
  gathered.size += line.size();
}

}  // namespace

namespace log_detail {

fmt::memory_buffer& startLine() {
  // Lines of more than 64 KiB give their room back afterwards.
  thread_local fmt::memory_buffer line;
  if (line.capacity() > (64u << 10)) line = fmt::memory_buffer();
  line.clear();
  std::string_view s = stamp();
  line.append(s.data(), s.data() + s.size());
  return line;
}

void endLine(fmt::memory_buffer& line) {
  if (line.size() == 0 || line.data()[line.size() - 1] != '\n') line.push_back('\n');
  writeLine({line.data(), line.size()});
}

}  // namespace log_detail

void logLine(std::string_view message) {
  fmt::memory_buffer& line = log_detail::startLine();
  line.append(message.data(), message.data() + message.size());
  log_detail::endLine(line);
}

void fatalLine(std::string_view message) {
  logLine(message);
  flushGathered();
  std::_Exit(1);
}

void deferLines(bool on) {
  if (!on) flushGathered();
  gathered.deferring = on;
}

void flushLines() { flushGathered(); }

bool linesGathered() { return gathered.size != 0; }

}  // namespace tarvex
