#include "core/log.hpp"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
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
class LineLock final {
 public:
  LineLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  LineLock(const LineLock&) = delete;
  LineLock& operator=(const LineLock&) = delete;

  void lockShort() { pthread_rwlock_rdlock(&lock_); }
  void lockLong() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

LineLock& lineLock() {
  static LineLock lock;  // no destructor: lines logged while the process exits still find it
  return lock;
}

void appendStamp(std::string& line) {
  thread_local StampCache c;
  time_t now = time(nullptr);
  if (now != c.second) {
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(c.text, sizeof c.text, "%Y/%m/%d %H:%M:%S ", &tm);
    c.second = now;
  }
  line += c.text;
}

void writeLine(const std::string& line) {
  LineLock& lock = lineLock();
  if (line.size() <= PIPE_BUF) {
    lock.lockShort();
  } else {
    lock.lockLong();
  }
  // Errors are dropped: there is nowhere to report them.
  (void)writeAll(STDERR_FILENO, line);
  lock.unlock();
}

}  // namespace

void logLine(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 24);
  appendStamp(line);
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  writeLine(line);
}

void fatalLine(std::string_view message) {
  logLine(message);
  std::_Exit(1);
}

}  // namespace tarvex
