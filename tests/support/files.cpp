/*
 * Creates and removes a scratch directory, and moves whole files and lines of text in and out of
 * it. TempDir keeps a path only once the directory exists, and its write() goes through
 * writeFile(). Failures to create or write are reported to GoogleTest and the call returns
 * normally, while a failed read just yields the text obtained.
 */
#include "support/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/os.hpp"

namespace tarvex::testsupport {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tarvex-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << errnoText(errno);
    return;
  }
  // Set only after mkdtemp has succeeded and filled in the X's, so after a failure the destructor
  // finds an empty path and removes nothing.
  path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Files a test made unreadable still go: permissions are restored first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Has to come before the increment, which is the step that opens a subdirectory.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string TempDir::write(std::string_view name, std::string_view content, mode_t mode) const {
  std::string p = file(name);
  writeFile(p, content, mode);
  return p;
}

std::string readFile(const std::string& path) {
  std::string out;
  (void)readWholeFile(path, out);
  return out;
}

void writeFile(const std::string& path, std::string_view content, mode_t mode) {
  // The umask cuts this mode and an existing file ignores it, so fchmod sets it again on the open
  // descriptor.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) {
    ADD_FAILURE() << "cannot create " << path << ": " << errnoText(errno);
    return;
  }
  ::fchmod(fd.get(), mode);
  if (auto w = writeAll(fd.get(), content); !w) ADD_FAILURE() << path << ": " << w.error().message;
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // "a\n\nb\n" gives "a", "" and "b": an inner empty line is kept, and the loop ends once start
  // reaches the size.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace tarvex::testsupport
