#include "process/line_reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "process/test_util.hpp"
#include "support/proc.hpp"

namespace tarvex::process {
namespace {

struct Outcome {
  std::vector<std::string> lines;
  std::string end;  // "" at end-of-stream, else the error text
};

// Feeds input through a pipe (from a thread: it may exceed the pipe's size)
// and reads until the reader stops.
Outcome readAll(const std::string& input) {
  auto p = makePipe();
  EXPECT_TRUE(p);
  Fd w = std::move(p->second);
  std::thread writer([&] {
    (void)writeAll(w.get(), input);
    w.reset();
  });
  LineReader r(p->first.get());
  Outcome o;
  for (;;) {
    auto l = r.next();
    if (!l) {
      o.end = l.error().message;
      // Sticky: the same error again.
      auto again = r.next();
      EXPECT_FALSE(again);
      if (!again) {
        EXPECT_EQ(again.error().message, o.end);
      }
      break;
    }
    if (!*l) {
      EXPECT_TRUE(r.next().value() == std::nullopt);  // sticky end
      break;
    }
    o.lines.emplace_back(**l);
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

TEST(LineReader, WakeEndsABlockedReadAndHidesBufferedLines) {
  auto p = makePipe();
  auto wake = Wake::create();
  ASSERT_TRUE(p && wake);
  ASSERT_TRUE(writeAll(p->second.get(), "one\ntwo\n"));
  LineReader r(p->first.get(), wake->get());
  auto first = r.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "one");
  Wake* w = wake->get();
  w->raise();
  auto second = r.next();  // "two" is buffered but must not be delivered
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, kReadAborted);

  // A read blocked on an empty pipe returns once another thread raises the wake.
  auto p2 = makePipe();
  auto wake2 = Wake::create();
  ASSERT_TRUE(p2 && wake2);
  LineReader r2(p2->first.get(), wake2->get());
  Wake* w2 = wake2->get();
  testsupport::OnceBlockedInPoll raise([w2] { w2->raise(); });
  auto blocked = r2.next();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, kReadAborted);
}

// Fed by its caller: held() never reads (bytes in the pipe stay there until
// the caller reads them into space()), a line split across reads comes whole
// once its end is there, bytes after the last line feed come at
// end-of-stream, a cancelled read records nothing, and a raised wake fails
// the next call even with lines held.
TEST(LineReader, HeldLinesComeFromWhatTheCallerRead) {
  auto p = makePipe();
  auto wake = Wake::create();
  ASSERT_TRUE(p && wake);
  LineReader r(p->first.get(), wake->get());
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

  LineReader failed(p->first.get());
  failed.received(-EIO);
  auto err = failed.held();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "read: " + errnoText(EIO));

  auto p2 = makePipe();
  ASSERT_TRUE(p2);
  ASSERT_TRUE(writeAll(p2->second.get(), "one\ntwo\n"));
  LineReader r2(p2->first.get(), wake->get());
  auto room = r2.space();
  r2.received(::read(p2->first.get(), room.data(), room.size()));
  wake->get()->raise();
  auto aborted = r2.held();
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().message, kReadAborted);
}

// eachLine hands over the held complete lines in order, as held() would,
// whatever their lengths (around the sixteen bytes searched at a time) and
// line ends; it stops where the callback says, and leaves the incomplete
// rest to held().
TEST(LineReader, EachLineTakesTheHeldLinesInARow) {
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
  LineReader r(p->first.get());
  auto room = r.space();
  r.received(::read(p->first.get(), room.data(), room.size()));

  std::vector<std::string> got;
  ASSERT_TRUE(r.eachLine([&](std::string_view l) {
    got.emplace_back(l);
    return got.size() < 20;  // stops after the twentieth
  }));
  ASSERT_EQ(got.size(), 20u);
  ASSERT_TRUE(r.eachLine([&](std::string_view l) {
    got.emplace_back(l);
    return true;
  }));
  EXPECT_EQ(got, want);
  auto rest = r.held();
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, std::nullopt);
  EXPECT_TRUE(r.needsBytes());
  p->second.reset();
  r.received(0);
  rest = r.held();
  ASSERT_TRUE(rest && *rest);
  EXPECT_EQ(**rest, "tail without end");
}

// joinLines appends the held complete lines as held() would give them, of
// every length around the sixteen bytes copied at a time and across the
// output's growth, up to the first line that begins with a mark; that line
// and the incomplete rest stay held. A raised wake fails it untouched.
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
  auto wake = Wake::create();
  ASSERT_TRUE(p && wake);
  ASSERT_TRUE(writeAll(p->second.get(), input));
  LineReader r(p->first.get(), wake->get());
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
  wake->get()->raise();
  auto aborted = r.joinLines(out, "OE");
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().message, kReadAborted);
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
  LineReader r(-1);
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
  LineReader r(p->first.get());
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
