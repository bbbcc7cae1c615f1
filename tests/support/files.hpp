// Files for tests: a temporary directory removed with its content, whole-file
// reads and writes, and splitting text into lines. Failures fail the current
// test (GoogleTest) and are reported; nothing throws. Each object belongs to
// the thread that made it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarvex::testsupport {

// A fresh directory under $TMPDIR (or /tmp), removed with all its content
// (files a test made unreadable included) by the destructor.
class TempDir final {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const;  // path() + "/" + name
  // Writes path()/name and returns its full path; mode 0755 makes a script.
  std::string write(std::string_view name, std::string_view content, mode_t mode = 0644) const;

 private:
  std::string path_;
};

// The whole file, or what could be read of it ("" when it cannot be opened):
// /proc files of a process that exits meanwhile fail mid-read, which is no
// error here.
std::string readFile(const std::string& path);
// Writes the file (truncating it) with the given mode; fails the test on error.
void writeFile(const std::string& path, std::string_view content, mode_t mode = 0644);
// Cut at "\n"; no final empty piece.
std::vector<std::string> splitLines(std::string_view text);

}  // namespace tarvex::testsupport
