#include "process/line_reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "core/poll_loop.hpp"
#include "core/task.hpp"
#include "process/process.hpp"

namespace tarvex::process {
namespace {

struct Outcome {
  std::vector<std::string> lines;
  std::string end;  // "" at end-of-stream, else the error text
};

// Reads lines from what arrives on w until the reader stops, the way an
// event loop's coroutine does: it reads only when no line is held.
Task<Outcome> readLines(Watch& w, LineReader& r) {
  Outcome o;
  for (;;) {
    auto l = r.held();
    if (!l) {
      o.end = l.error().message;
      // Sticky: the same error again.
      auto again = r.held();
      EXPECT_FALSE(again);
      if (!again) {
        EXPECT_EQ(again.error().message, o.end);
      }
      break;
    }
    if (*l) {
      o.lines.emplace_back(**l);
      continue;
    }
    if (!r.needsBytes()) {
      auto end = r.held();  // sticky end
      EXPECT_TRUE(end && *end == std::nullopt && !r.needsBytes());
      break;
    }
    ssize_t n = co_await w.readSome(r.space());
    r.received(n);
  }
  co_return o;
}

// Feeds input through a pipe (from a thread: it may exceed the pipe's size)
// and reads it on a PollLoop until the reader stops.
Outcome readAll(const std::string& input) {
  auto p = makePipe();
  EXPECT_TRUE(p);
  EXPECT_TRUE(setNonBlocking(p->first.get(), true));
  Fd w = std::move(p->second);
  std::thread writer([&] {
    (void)writeAll(w.get(), input);
    w.reset();
  });
  Outcome o;
  {
    PollLoop loop;
    auto watch = loop.watch(p->first.get());
    EXPECT_TRUE(watch);
    LineReader r;
    o = loop.run(readLines(**watch, r));
  }
  p->first.reset();  // unblocks a writer stuck behind a too-long line
  writer.join();
  return o;
}

TEST(LineReader, SplitsLines) {
  const std::string max(65535, 'a');
  struct Case {
    std::string input;
    std::vector<std::string> lines;
    std::string end;
  } cases[] = {
      {"", {}, ""},
      {"a\nb\n", {"a", "b"}, ""},
      {"a\nb", {"a", "b"}, ""},
      {"\n\n", {"", ""}, ""},
      {"a\r\nb\r\n", {"a", "b"}, ""},
      {"a\r\r\n", {"a\r"}, ""},
      {"a\rb\n", {"a\rb"}, ""},
      {"last\r", {"last"}, ""},
      {max + "\nnext\n", {max, "next"}, ""},
      {max, {max}, ""},
      {std::string(65536, 'a') + "\n", {}, "line too long"},
      {"ok\n" + std::string(70000, 'b') + "\nnever\n", {"ok"}, "line too long"},
  };
  for (const auto& c : cases) {
    auto o = readAll(c.input);
    EXPECT_EQ(o.lines, c.lines) << c.input.substr(0, 20);
    EXPECT_EQ(o.end, c.end) << c.input.substr(0, 20);
  }
}

TEST(LineReader, ManyLinesAcrossBufferRefills) {
  std::string input;
  std::vector<std::string> want;
  for (int i = 0; i < 20000; ++i) {
    want.push_back(std::string(i % 97, 'x') + std::to_string(i));
    input += want.back() + "\n";
  }
  auto o = readAll(input);
  EXPECT_EQ(o.lines, want);
  EXPECT_EQ(o.end, "");
}

// Fed by its caller: held() never reads (bytes in the pipe stay there until
// the caller reads them into space()), a line split across reads comes whole
// once its end is there, bytes after the last line feed come at
// end-of-stream, a cancelled read records nothing, and a failed read fails
// every later call.
TEST(LineReader, HeldLinesComeFromWhatTheCallerRead) {
  auto p = makePipe();
  ASSERT_TRUE(p);
  LineReader r;
  auto feed = [&] {
    auto room = r.space();
    ssize_t n = ::read(p->first.get(), room.data(), room.size());
    r.received(n < 0 ? -errno : n);
  };
  auto expectNeedsBytes = [&] {
    auto l = r.held();
    ASSERT_TRUE(l);
    EXPECT_EQ(*l, std::nullopt);
    EXPECT_TRUE(r.needsBytes());
  };
  auto expectLine = [&](std::string_view want) {
    auto l = r.held();
    ASSERT_TRUE(l && *l);
    EXPECT_EQ(**l, want);
    EXPECT_FALSE(r.needsBytes());
  };
  expectNeedsBytes();
  ASSERT_TRUE(writeAll(p->second.get(), "OK u:0"));
  expectNeedsBytes();  // not read by held()
  feed();
  expectNeedsBytes();
  r.received(-ECANCELED);
  ASSERT_TRUE(writeAll(p->second.get(), ".00\r\nnext\nlast"));
  feed();
  expectLine("OK u:0.00");
  expectLine("next");
  expectNeedsBytes();
  p->second.reset();
  feed();
  expectLine("last");
  auto end = r.held();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, std::nullopt);
  EXPECT_FALSE(r.needsBytes());

  LineReader failed;
  failed.received(-EIO);
  for (int i = 0; i < 2; ++i) {
    auto err = failed.held();
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message, "read: " + errnoText(EIO));
  }
}

// held() hands over the complete lines that one read brought, in order,
// whatever their lengths (around the sixteen bytes searched at a time) and
// line ends, and leaves the incomplete rest for the end of the stream.
TEST(LineReader, HeldLinesOfOneReadInARow) {
  std::string input;
  std::vector<std::string> want;
  for (size_t len = 0; len <= 40; ++len) {
    std::string line(len, static_cast<char>('a' + len % 26));
    want.push_back(line);
    input += line + (len % 3 == 0 ? "\r\n" : "\n");
  }
  input += "tail without end";
  auto p = makePipe();
  ASSERT_TRUE(p);
  ASSERT_TRUE(writeAll(p->second.get(), input));
  LineReader r;
  auto room = r.space();
  r.received(::read(p->first.get(), room.data(), room.size()));

  std::vector<std::string> got;
  for (;;) {
    auto l = r.held();
    ASSERT_TRUE(l);
    if (!*l) break;
    got.emplace_back(**l);
  }
  EXPECT_EQ(got, want);
  EXPECT_TRUE(r.needsBytes());
  p->second.reset();
  r.received(0);
  auto rest = r.held();
  ASSERT_TRUE(rest && *rest);
  EXPECT_EQ(**rest, "tail without end");
}

// joinLines appends the held complete lines as held() would give them, of
// every length around the sixteen bytes copied at a time and across the
// output's growth, up to the first line that begins with a mark; that line
// and the incomplete rest stay held. A failed read fails it untouched.
TEST(LineReader, JoinLinesAppendsTheHeldLinesUpToAMarkedOne) {
  std::string input;
  std::string want = "before:";
  for (size_t len = 0; len <= 40; ++len) {
    std::string line(len, static_cast<char>('a' + len % 26));
    want += line;
    input += line + (len % 3 == 0 ? "\r\n" : "\n");
  }
  const std::string longLine(1000, 'L');
  for (std::string line : {longLine, std::string("in\rside"), std::string("\r")}) {
    want += line == "\r" ? "" : line;
    input += line + "\n";
  }
  input += "OK u:0.01\nafter\nEnd\nERROR: no\ntail";
  auto p = makePipe();
  ASSERT_TRUE(p);
  ASSERT_TRUE(writeAll(p->second.get(), input));
  LineReader r;
  auto room = r.space();
  ASSERT_EQ(::read(p->first.get(), room.data(), room.size()), static_cast<ssize_t>(input.size()));
  r.received(static_cast<ssize_t>(input.size()));

  Body out = "before:";
  ASSERT_TRUE(r.joinLines(out, "OE"));
  EXPECT_EQ(out, want);
  auto l = r.held();
  ASSERT_TRUE(l && *l);
  EXPECT_EQ(**l, "OK u:0.01");
  ASSERT_TRUE(r.joinLines(out, "OE"));
  EXPECT_EQ(out, want + "after");
  l = r.held();
  ASSERT_TRUE(l && *l);
  EXPECT_EQ(**l, "End");
  ASSERT_TRUE(r.joinLines(out, "OE"));
  EXPECT_EQ(out, want + "after");  // the next line is marked too
  l = r.held();
  ASSERT_TRUE(l && *l);
  EXPECT_EQ(**l, "ERROR: no");
  ASSERT_TRUE(r.joinLines(out, "OE"));
  l = r.held();
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, std::nullopt);
  EXPECT_TRUE(r.needsBytes());

  ASSERT_TRUE(writeAll(p->second.get(), " end\nmore\n"));
  room = r.space();
  r.received(::read(p->first.get(), room.data(), room.size()));
  r.received(-EIO);
  auto failed = r.joinLines(out, "OE");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "read: " + errnoText(EIO));
  EXPECT_EQ(out, want + "after");
}

// Lines joined read after read into one body, past the size where it moves
// to mapped pages, come out as the input without its line ends.
TEST(LineReader, JoinLinesGrowsOneBodyAcrossReads) {
  std::string input, want;
  for (size_t i = 0; want.size() < 3 * Body::kMappedFrom; ++i) {
    std::string line = std::to_string(i) + std::string(i % 200, ',') + "x";
    want += line;
    input += line + (i % 7 == 0 ? "\r\n" : "\n");
  }
  input += "OK u:0.00\n";
  LineReader r;
  Body out;
  size_t at = 0;
  for (;;) {
    ASSERT_TRUE(r.joinLines(out, "OE"));
    auto l = r.held();
    ASSERT_TRUE(l);
    if (*l) break;
    ASSERT_TRUE(r.needsBytes());
    ASSERT_LT(at, input.size());
    auto room = r.space();
    size_t n = std::min({room.size(), input.size() - at, size_t{5000}});
    std::memcpy(room.data(), input.data() + at, n);
    at += n;
    r.received(static_cast<ssize_t>(n));
  }
  EXPECT_TRUE(out.mapped());
  EXPECT_EQ(out.size(), want.size());
  EXPECT_TRUE(out == want);
}

// Room made by moving the unread bytes to the front of the buffer is used
// by the next read, and the line those bytes begin comes whole from it.
TEST(LineReader, SpaceAfterMovingTheUnreadBytes) {
  auto p = makePipe();
  ASSERT_TRUE(p);
  LineReader r;
  auto feed = [&] {
    auto room = r.space();
    r.received(::read(p->first.get(), room.data(), room.size()));
  };
  // 61,990 bytes of lines, then 10 bytes of a line without its end.
  const std::string line(99, 'x');
  std::string first;
  while (first.size() < 61990) first += line + "\n";
  first.resize(61990);
  first.back() = '\n';
  ASSERT_TRUE(writeAll(p->second.get(), first + "partial..."));
  feed();
  const size_t complete = static_cast<size_t>(std::count(first.begin(), first.end(), '\n'));
  for (size_t i = 0; i < complete; ++i) {
    auto l = r.held();
    ASSERT_TRUE(l && *l) << i;
  }
  std::string second = "end\n";
  while (second.size() < first.size()) second += line + "\n";
  second.resize(first.size());
  second.back() = '\n';
  ASSERT_TRUE(writeAll(p->second.get(), second));
  auto l = r.held();
  ASSERT_TRUE(l);
  EXPECT_TRUE(r.needsBytes());
  feed();
  l = r.held();
  ASSERT_TRUE(l && *l);
  EXPECT_EQ(**l, "partial...end");
}

}  // namespace
}  // namespace tarvex::process
