/*
 * Answers questions about processes and threads by parsing Linux's /proc, and waits for conditions
 * by polling. Each answer is a snapshot that may be stale on return, and a process that has gone
 * shows up as an empty list, a zero, -1, an empty string or false. OnceBlockedInPoll joins the two
 * halves: its thread uses eventually() to watch the constructing thread's current system call,
 * then runs a callback.
 */
#include "support/proc.hpp"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

#include "support/files.hpp"

namespace tarvex::testsupport {

std::vector<ProcEntry> childrenOf(pid_t parent) {
  std::vector<ProcEntry> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    // Process directories have numeric names; the rest of /proc is skipped.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string stat = readFile(std::string("/proc/") + e->d_name + "/stat");
    size_t open = stat.find('(');
    // The command name may itself hold parentheses, so the last one ends it. In "7 (sh) S 3" it is
    // at 5, the state at 7 and the parent's pid at 9.
    size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size())
      continue;
    if (std::atoi(stat.c_str() + close + 4) != parent) continue;
    out.push_back({static_cast<pid_t>(std::atoi(e->d_name)), stat[close + 2],
                   stat.substr(open + 1, close - open - 1)});
  }
  ::closedir(d);
  return out;
}

bool isChildOf(pid_t pid, pid_t parent) {
  for (const auto& c : childrenOf(parent))
    if (c.pid == pid) return true;
  return false;
}

size_t zombiesOf(pid_t parent) {
  size_t n = 0;
  for (const auto& c : childrenOf(parent)) n += c.state == 'Z';
  return n;
}

size_t fdCount(pid_t pid, long below) {
  size_t n = 0;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // A negative limit counts every descriptor; otherwise only numbers under it count.
    n += below < 0 || std::atol(e->d_name) < below;
  }
  ::closedir(d);
  return n;
}

long statusField(pid_t pid, const std::string& name) {
  for (const auto& line : splitLines(readFile("/proc/" + std::to_string(pid) + "/status"))) {
    // The colon stops a name from matching a longer one that it begins. atol skips the tab and
    // stops at a unit, so "VmRSS:\t 1234 kB" gives 1234.
    if (line.starts_with(name + ":")) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

std::string openFilesLimit(pid_t pid) {
  for (const auto& line : splitLines(readFile("/proc/" + std::to_string(pid) + "/limits"))) {
    if (!line.starts_with("Max open files")) continue;
    char soft[32] = {}, hard[32] = {};
    // 14 is the length of "Max open files". The limits are read as text because either may be
    // "unlimited".
    if (std::sscanf(line.c_str() + 14, "%31s %31s", soft, hard) == 2)
      return std::string(soft) + " " + hard;
  }
  return "";
}

// Works in two steps: collects the inodes of sockets listening on the port, then looks for one of
// them among the process's descriptors. The local address is not compared, so a listener on any
// address counts.
bool processListensOn(pid_t pid, int port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(readFile(table));
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
            inode))
        continue;
      if (state != "0A") continue;  // LISTEN
      size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      // The port is in hexadecimal after the last colon: "0100007F:1F90" is port 8080. The
      // inserted text has the form of a socket's link in the fd directory, so the two compare
      // directly.
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port)
        inodes.insert("socket:[" + inode + "]");
    }
  }
  if (inodes.empty()) return false;
  std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(fdDir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    char target[256];
    std::string link = fdDir + "/" + e->d_name;
    // readlink writes no NUL, so one byte is kept for it. The entries "." and ".." are not links,
    // fail here and are skipped.
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (inodes.count(target) != 0) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

bool threadWaitsOnFutexIn(pid_t tid, const void* begin, size_t size) {
  // "<number> <argument 1> ...", each argument in hexadecimal; the first
  // argument of futex(2) is the word waited on.
  std::istringstream in(readFile("/proc/self/task/" + std::to_string(tid) + "/syscall"));
  long number = -1;
  uintptr_t word = 0;
  // A thread that is not blocked shows "running", which does not parse as a number and gives
  // false.
  if (!(in >> number >> std::hex >> word) || number != SYS_futex) return false;
  auto first = reinterpret_cast<uintptr_t>(begin);
  // Half-open range: a futex word anywhere inside the object matches, the address just past it
  // does not.
  return word >= first && word < first + size;
}

bool threadWaitsInPoll(pid_t tid) {
  std::istringstream in(readFile("/proc/self/task/" + std::to_string(tid) + "/syscall"));
  long number = -1;
  if (!(in >> number)) return false;
  return number == SYS_poll || number == SYS_ppoll;
}

OnceBlockedInPoll::OnceBlockedInPoll(std::function<void()> fn) {
  // Taken here because inside the lambda gettid() would name the new thread.
  pid_t caller = static_cast<pid_t>(::gettid());
  // The result of the wait is dropped, so fn runs after 20 seconds even if the caller never blocks
  // in poll.
  thread_ = std::thread([caller, fn = std::move(fn)] {
    (void)eventually([caller] { return threadWaitsInPoll(caller); }, std::chrono::seconds(20),
                     std::chrono::milliseconds(1));
    fn();
  });
}

// Waits for fn to return, so what fn refers to must outlive this object.
OnceBlockedInPoll::~OnceBlockedInPoll() { thread_.join(); }

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds every) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the clock, so pred runs at least once, even with a zero timeout, and once more
    // after the last sleep. With a timeout of 10 ms and steps of 4 ms the checks fall at about 0,
    // 4, 8 and 12 ms.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
}

}  // namespace tarvex::testsupport
