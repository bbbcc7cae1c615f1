#include "core/log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarvex {
namespace {

// Many threads log lines short and long (past PIPE_BUF) to a pipe at once,
// half of them deferring their lines and writing them now and then in one
// go; every line must arrive whole, stamped, exactly once and in its
// thread's order.
TEST(LogLine, ConcurrentLinesNeverInterleave) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(fds[1], STDERR_FILENO), STDERR_FILENO);
  ::close(fds[1]);

  std::string received;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
  });

  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  const std::vector<size_t> sizes = {10, 200, PIPE_BUF - 40, PIPE_BUF + 100, 3 * PIPE_BUF};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      bool defers = t % 2 == 1;
      if (defers) deferLines(true);
      for (int i = 0; i < kLines; ++i) {
        std::string body(sizes[static_cast<size_t>(i) % sizes.size()], static_cast<char>('a' + t));
        logLine("t" + std::to_string(t) + " i" + std::to_string(i) + " " + body);
        if (defers && i % 7 == 6) flushLines();
      }
      if (defers) deferLines(false);
    });
  }
  for (auto& w : writers) w.join();
  ASSERT_EQ(::dup2(saved, STDERR_FILENO), STDERR_FILENO);
  ::close(saved);
  reader.join();
  ::close(fds[0]);

  std::map<std::string, int> seen;
  std::map<int, int> lastOf;  // thread -> its last line's number
  size_t start = 0;
  while (start < received.size()) {
    size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated last line";
    std::string line = received.substr(start, end - start);
    start = end + 1;
    // "YYYY/MM/DD HH:MM:SS tT iI body", body all one letter of its thread.
    ASSERT_GT(line.size(), 20u);
    ASSERT_EQ(line[4], '/');
    ASSERT_EQ(line[19], ' ');
    std::string msg = line.substr(20);
    size_t sp1 = msg.find(' ');
    size_t sp2 = msg.find(' ', sp1 + 1);
    ASSERT_NE(sp2, std::string::npos) << line.substr(0, 80);
    int t = std::stoi(msg.substr(1, sp1 - 1));
    int i = std::stoi(msg.substr(sp1 + 2, sp2 - sp1 - 2));
    std::string body = msg.substr(sp2 + 1);
    ASSERT_EQ(body,
              std::string(sizes[static_cast<size_t>(i) % sizes.size()], static_cast<char>('a' + t)))
        << "line of thread " << t << " number " << i << " was broken";
    ++seen[msg.substr(0, sp2)];
    auto last = lastOf.find(t);
    if (last != lastOf.end()) EXPECT_GT(i, last->second) << "thread " << t << " out of order";
    lastOf[t] = i;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& [key, count] : seen) EXPECT_EQ(count, 1) << key;
}

// What a pipe standing in for standard error holds now, read without a
// wait.
std::string pending(int fd) {
  std::string got;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  return got;
}

// Deferred lines stay unwritten until flushed, then come out in order; a
// line past PIPE_BUF goes at once, behind those gathered; gathering past
// PIPE_BUF writes what came before; the end of the deferral writes the
// rest. The thread's other lines are written at once as before.
TEST(LogLine, DeferredLinesWaitForTheFlushAndKeepTheirOrder) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(fds[1], STDERR_FILENO), STDERR_FILENO);
  ::close(fds[1]);
  auto messages = [](const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(at + 20, std::min<size_t>(end - at - 20, 8)));
      at = end + 1;
    }
    return out;
  };
  using Lines = std::vector<std::string>;

  logLine("before");
  EXPECT_EQ(messages(pending(fds[0])), Lines{"before"});
  deferLines(true);
  logLine("one");
  logLine("two");
  EXPECT_TRUE(linesGathered());
  EXPECT_EQ(pending(fds[0]), "");
  flushLines();
  EXPECT_FALSE(linesGathered());
  EXPECT_EQ(messages(pending(fds[0])), (Lines{"one", "two"}));
  logLine("three");
  logLine("long " + std::string(PIPE_BUF, 'x'));
  EXPECT_EQ(messages(pending(fds[0])), (Lines{"three", "long xxx"}));
  for (int i = 0; i < 100; ++i) logLine(fmt::format("n{:02} {}", i, std::string(90, 'y')));
  std::vector<std::string> early = messages(pending(fds[0]));
  ASSERT_FALSE(early.empty());
  ASSERT_LT(early.size(), 100u);
  EXPECT_EQ(early.front(), "n00 yyyy");
  deferLines(false);
  std::vector<std::string> all = early;
  for (const std::string& m : messages(pending(fds[0]))) all.push_back(m);
  ASSERT_EQ(all.size(), 100u);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(all[static_cast<size_t>(i)], fmt::format("n{:02} yyyy", i));
  logLine("after");
  EXPECT_EQ(messages(pending(fds[0])), Lines{"after"});

  ASSERT_EQ(::dup2(saved, STDERR_FILENO), STDERR_FILENO);
  ::close(saved);
  ::close(fds[0]);
}

TEST(Untrusted, ControlBytesAreEscapedEverythingElseStays) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"/api/v1/ping", "/api/v1/ping"},
      // Ordinary text, byte for byte: spaces, percent signs, backslashes,
      // quotes, non-ASCII letters and bytes that are not UTF-8.
      {"/a b/100%/%41/caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac",
       "/a b/100%/%41/caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac"},
      {R"(/x\x0a"y"\)", R"(/x\x0a"y"\)"},
      {"/\xff\xfe\x80", "/\xff\xfe\x80"},
      {"/\xc2\x85", "/\xc2\x85"},
      // Control bytes.
      {"/x\n2001/01/01 00:00:00 id=1", R"(/x\x0a2001/01/01 00:00:00 id=1)"},
      {"\r\x1b[2J\x7f", R"(\x0d\x1b[2J\x7f)"},
      {std::string("a\0b", 3), R"(a\x00b)"},
      {"\t\x1f", R"(\x09\x1f)"},
      {"\n", R"(\x0a)"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(fmt::format("{}", Untrusted{in}), want) << in;
    // Text after the argument must continue where the formatter's returned iterator stopped.
    EXPECT_EQ(fmt::format("path={} status={}", Untrusted{in}, 200), "path=" + want + " status=200");
  }
}

TEST(RequestText, SpacesAndBackslashesAreEscapedAsControlBytesAre) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      // An ordinary path logs as it is: percent signs, quotes, non-ASCII
      // letters, bytes that are not UTF-8.
      {"/api/v1/ping", "/api/v1/ping"},
      {"/100%/%41/\"q\"/caf\xc3\xa9/\xe6\x97\xa5/\xff\xfe",
       "/100%/%41/\"q\"/caf\xc3\xa9/\xe6\x97\xa5/\xff\xfe"},
      // A planted field, and an escape that reads apart from one written.
      {"/api/v1/ping\nid=1 method=GET path=/forged status=200",
       R"(/api/v1/ping\x0aid=1\x20method=GET\x20path=/forged\x20status=200)"},
      {R"(/x\x0a)", R"(/x\x5cx0a)"},
      {"a b\\", R"(a\x20b\x5c)"},
      {"\t\x7f", R"(\x09\x7f)"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(fmt::format("{}", RequestText{in}), want) << in;
    EXPECT_EQ(fmt::format(FMT_COMPILE("path={} status={}"), RequestText{in}, 200),
              "path=" + want + " status=200");
  }
}

TEST(UntrustedWords, AListOfWordsEachEscaped) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "[]"},
      {{"xport"}, "[xport]"},
      {{"graph", "-", "--imgformat=SVG", "--", "a b"}, "[graph - --imgformat=SVG -- a\\x20b]"},
      {{"xport", "", "--"}, "[xport  --]"},  // an empty word leaves two spaces
      {{"DEF:a=x y.rrd", "a\nb\x01"}, "[DEF:a=x\\x20y.rrd a\\x0ab\\x01]"},
      {{R"(C:\temp)", "XPORT:a:\xe6\xb8\xa9\xe5\xba\xa6"},
       "[C:\\x5ctemp XPORT:a:\xe6\xb8\xa9\xe5\xba\xa6]"},
      // Bytes that are not UTF-8: lone, cut short, overlong, a surrogate.
      {{"\xff", "a\xe6\xb8", "\xc0\xaf", "\xed\xa0\x80", "\xf0\x9f\x98\x80"},
       R"([\xff a\xe6\xb8 \xc0\xaf \xed\xa0\x80 )"
       "\xf0\x9f\x98\x80]"},
  };
  for (const auto& [words, want] : cases) {
    EXPECT_EQ(fmt::format(FMT_COMPILE("args: {}"), UntrustedWords{words}), "args: " + want);
  }
}

}  // namespace
}  // namespace tarvex
