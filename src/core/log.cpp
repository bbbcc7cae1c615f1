#include "core/log.hpp"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

namespace tarvex {
namespace {

// The "YYYY/MM/DD HH:MM:SS " prefix, formatted at most once per second on
// each thread, so no lock is needed for it.
struct StampCache {
  time_t second = -1;
  char text[32] = {};
};

// The log lock guards only the write(2) of one whole line, so lines of
// several threads never interleave.
std::mutex& writeLock() {
  static std::mutex mu;
  return mu;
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

void writeAll(const std::string& line) {
  std::lock_guard lock(writeLock());
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void logLine(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 24);
  appendStamp(line);
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  writeAll(line);
}

void fatalLine(std::string_view message) {
  logLine(message);
  std::_Exit(1);
}

}  // namespace tarvex
