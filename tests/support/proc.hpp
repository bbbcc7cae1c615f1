// Other processes and this one seen through /proc: children, descriptors,
// status fields, limits, listening sockets and a thread's futex wait, and a
// bounded wait for a
// condition to come true. Reads only; a process that ends meanwhile simply
// shows less. Safe from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tarvex::testsupport {

struct ProcEntry {
  pid_t pid = 0;
  char state = '?';  // as in /proc/<pid>/stat: 'Z' for a zombie
  std::string comm;
};

// The direct children of parent (any of its threads may have started them),
// zombies included.
std::vector<ProcEntry> childrenOf(pid_t parent);
bool isChildOf(pid_t pid, pid_t parent);
size_t zombiesOf(pid_t parent);

// The open descriptors of pid numbered below `below` (all when negative).
size_t fdCount(pid_t pid, long below = -1);

// A numeric field of /proc/<pid>/status ("Threads", "VmRSS" in kB); -1 if absent.
long statusField(pid_t pid, const std::string& name);

// The soft and hard limits of open files, as "soft hard"; "" if unknown.
std::string openFilesLimit(pid_t pid);

// Whether the process listens on TCP port `port` (any local address), judged
// from /proc/net/tcp{,6} and the process's descriptors.
bool processListensOn(pid_t pid, int port);

// Whether thread tid of this process is asleep in a futex wait on a word in
// [begin, begin + size): for an object whose mutex nobody else holds, the
// thread waits on one of its condition variables. False when the thread is
// running, gone, or its system call cannot be read.
bool threadWaitsOnFutexIn(pid_t tid, const void* begin, size_t size);

// Whether the thread tid of this process is blocked in poll(2) or ppoll(2)
// now (read from /proc/self/task/<tid>/syscall).
bool threadWaitsInPoll(pid_t tid);

// Runs fn on a thread of its own once the calling thread waits in poll
// (20 s at most); joined when destroyed. For a test that shows a blocked
// wait is ended from another thread.
class OnceBlockedInPoll {
 public:
  explicit OnceBlockedInPoll(std::function<void()> fn);
  ~OnceBlockedInPoll();
  OnceBlockedInPoll(const OnceBlockedInPoll&) = delete;
  OnceBlockedInPoll& operator=(const OnceBlockedInPoll&) = delete;

 private:
  std::thread thread_;
};

// Polls pred every `every` until it holds or the timeout passes; its last
// outcome.
bool eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(20),
                std::chrono::milliseconds every = std::chrono::milliseconds(20));

}  // namespace tarvex::testsupport
