/*
 * Runs the descriptor and file helpers against real pipes and temporary files, comparing error
 * texts word for word. Descriptor ownership is checked by asking the kernel whether a number is
 * still open.
 */
#include "core/os.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"

namespace tarvex {
namespace {

TEST(ErrnoText, KnownAndUnknownValues) {
  EXPECT_EQ(errnoText(ENOENT), "No such file or directory");
  EXPECT_EQ(errnoText(EPIPE), "Broken pipe");
  EXPECT_EQ(errnoText(99999), "Unknown error 99999");
}

TEST(Fd, ClosesOnResetMoveAndDestruction) {
  int raw[2];
  ASSERT_EQ(::pipe2(raw, O_CLOEXEC), 0);
  // F_GETFD changes nothing and fails with EBADF once the number is closed.
  auto isOpen = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  {
    Fd a(raw[0]);
    Fd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw[0]);
    Fd c(raw[1]);
    c = std::move(b);  // closes raw[1]
    EXPECT_FALSE(isOpen(raw[1]));
    EXPECT_TRUE(isOpen(raw[0]));
    int kept = c.release();
    EXPECT_EQ(kept, raw[0]);
    // After release() c holds -1, so this closes nothing; it hands the descriptor back for the end
    // of the scope to close.
    c.reset(kept);
  }
  EXPECT_FALSE(isOpen(raw[0]));
}

TEST(ReadWholeFile, ContentAndNamedFailures) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.path();
  const std::string file = dir + "/f";
  // With readWholeFile's buffer of 65536 bytes, 200000 bytes take at least four reads, and one
  // more finds the end.
  const std::string big(200000, 'x');  // several reads
  {
    Fd f(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(f.valid());
    ASSERT_TRUE(writeAll(f.get(), big));
  }
  struct Case {
    std::string path;
    std::string content;  // appended to "kept"
    std::string error;    // "" for success
  } cases[] = {
      {file, big, ""},
      {dir + "/none", "", "open " + dir + "/none: No such file or directory"},
      {dir, "", "read " + dir + ": Is a directory"},
  };
  for (const auto& c : cases) {
    // The prefix shows that content is appended, and that a failure leaves what was there before.
    std::string into = "kept";
    auto r = readWholeFile(c.path, into);
    EXPECT_EQ(r ? "" : r.error().message, c.error) << c.path;
    EXPECT_EQ(into, "kept" + c.content) << c.path;
  }
}

// A non-blocking pipe: writeAll fills it whole, and reports the pipe that
// is full instead of waiting.
TEST(WriteAll, FillsANonBlockingPipeAndReportsItFull) {
  int raw[2];
  ASSERT_EQ(::pipe2(raw, O_CLOEXEC | O_NONBLOCK), 0);
  Fd r(raw[0]), w(raw[1]);
  // The pipe's capacity in bytes, so that one writeAll of this size leaves no room for the single
  // byte that follows.
  const int room = ::fcntl(w.get(), F_GETPIPE_SZ);
  ASSERT_GT(room, 0);
  std::string data(static_cast<size_t>(room), 'x');
  // A repeating alphabet instead of one letter, so that a chunk written twice or at the wrong
  // offset shows in the final comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(writeAll(w.get(), data));
  auto full = writeAll(w.get(), "y");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "write: Resource temporarily unavailable");

  std::string got(data.size(), '\0');
  size_t have = 0;
  while (have < data.size()) {
    ssize_t n = ::read(r.get(), got.data() + have, got.size() - have);
    // The write end is still open and the pipe non-blocking, so missing bytes give -1 here and
    // fail the test instead of hanging it.
    ASSERT_GT(n, 0);
    have += static_cast<size_t>(n);
  }
  EXPECT_EQ(got, data);
}

}  // namespace
}  // namespace tarvex
