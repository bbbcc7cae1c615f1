// Captures what the process writes to standard error (the server's log)
// while the object lives: standard error goes to a temporary file, and is
// put back by restore() or the destructor. One at a time per process; the
// code under test may write from any thread meanwhile.
#pragma once

#include <string>

namespace tarvex::testsupport {

class LogCapture final {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far.
  std::string text() const;
  // Standard error goes back where it went before. Idempotent.
  void restore();

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

}  // namespace tarvex::testsupport
