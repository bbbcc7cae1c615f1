/*
 * Points descriptor 2 at a temporary file, so output that bypasses C++ streams is caught too. The
 * old target is duplicated first, because dup2 closes it.
 */
#include "support/log_capture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "support/files.hpp"

namespace tarvex::testsupport {

LogCapture::LogCapture() {
  std::string name = (std::filesystem::temp_directory_path() / "tarvex-log-XXXXXX").string();
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) {
    ADD_FAILURE() << "mkostemp: " << std::strerror(errno);
    return;
  }
  path_ = name;
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(fd_, STDERR_FILENO);
}

LogCapture::~LogCapture() {
  restore();
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

// Reads by path, leaving alone the write offset that fd_ and standard error share.
std::string LogCapture::text() const { return path_.empty() ? "" : readFile(path_); }

void LogCapture::restore() {
  if (saved_ >= 0) {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    // Makes the destructor's call do nothing after an explicit restore().
    saved_ = -1;
  }
}

}  // namespace tarvex::testsupport
