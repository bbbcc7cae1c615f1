#include "process/line_reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "core/timer.hpp"
#include "process/test_util.hpp"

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

  // A read blocked on an empty pipe returns once a timer raises the wake.
  auto p2 = makePipe();
  auto wake2 = Wake::create();
  ASSERT_TRUE(p2 && wake2);
  LineReader r2(p2->first.get(), wake2->get());
  Wake* w2 = wake2->get();
  OneShotTimer t(TimerService::instance(), std::chrono::milliseconds(100), [w2] { w2->raise(); });
  auto blocked = r2.next();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, kReadAborted);
}

// Without waiting: a line split across writes comes whole once its end is
// there, an empty pipe says it would block (not end-of-stream), bytes after
// the last line feed come at end-of-stream, and a raised wake fails the
// next call even with lines buffered.
TEST(LineReader, TryNextNeverWaits) {
  auto p = makePipe();
  auto wake = Wake::create();
  ASSERT_TRUE(p && wake);
  ASSERT_TRUE(setNonBlocking(p->first.get(), true));
  LineReader r(p->first.get(), wake->get());
  auto expectWouldBlock = [&] {
    auto l = r.tryNext();
    ASSERT_TRUE(l);
    EXPECT_EQ(*l, std::nullopt);
    EXPECT_TRUE(r.wouldBlock());
  };
  auto expectLine = [&](std::string_view want) {
    auto l = r.tryNext();
    ASSERT_TRUE(l && *l);
    EXPECT_EQ(**l, want);
    EXPECT_FALSE(r.wouldBlock());
  };
  expectWouldBlock();
  ASSERT_TRUE(writeAll(p->second.get(), "OK u:0"));
  expectWouldBlock();
  ASSERT_TRUE(writeAll(p->second.get(), ".00\r\nnext\nlast"));
  expectLine("OK u:0.00");
  expectLine("next");
  expectWouldBlock();
  p->second.reset();
  expectLine("last");
  auto end = r.tryNext();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, std::nullopt);
  EXPECT_FALSE(r.wouldBlock());

  auto p2 = makePipe();
  ASSERT_TRUE(p2);
  ASSERT_TRUE(setNonBlocking(p2->first.get(), true));
  ASSERT_TRUE(writeAll(p2->second.get(), "one\ntwo\n"));
  LineReader r2(p2->first.get(), wake->get());
  wake->get()->raise();
  auto aborted = r2.tryNext();
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().message, kReadAborted);
}

// A read that moves the unread bytes to the front of the buffer and then
// reads exactly as many bytes as it moved still hands out the line they
// complete (it once took the unchanged end for "nothing read" and said it
// would block, leaving a complete reply unread).
TEST(LineReader, TryNextAfterMovingTheUnreadBytes) {
  auto p = makePipe();
  ASSERT_TRUE(p);
  ASSERT_TRUE(setNonBlocking(p->first.get(), true));
  LineReader r(p->first.get());
  // 61,990 bytes of lines, then 10 bytes of a line without its end.
  const std::string line(99, 'x');
  std::string first;
  while (first.size() < 61990) first += line + "\n";
  first.resize(61990);
  first.back() = '\n';
  ASSERT_TRUE(writeAll(p->second.get(), first + "partial..."));
  // Every complete line, all from the one read that took the whole pipe.
  const size_t complete = static_cast<size_t>(std::count(first.begin(), first.end(), '\n'));
  for (size_t i = 0; i < complete; ++i) {
    auto l = r.tryNext();
    ASSERT_TRUE(l && *l) << i;
  }
  // Exactly as many bytes as the next read moves to the front: the line's
  // end, then lines up to that length.
  std::string second = "end\n";
  while (second.size() < first.size()) second += line + "\n";
  second.resize(first.size());
  second.back() = '\n';
  ASSERT_TRUE(writeAll(p->second.get(), second));
  auto l = r.tryNext();
  ASSERT_TRUE(l && *l);
  EXPECT_EQ(**l, "partial...end");
}

}  // namespace
}  // namespace tarvex::process
