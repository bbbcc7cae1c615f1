// The waiting interface's promises (core/loop.hpp) as cases that run on any
// Loop: each case is a task that a test drives to its end on the loop under
// test, and whose value says what happened, for the test to compare with
// the case's want. Every wait of a case has an end of its own (bytes, a
// close or a time limit of a few hundred milliseconds), so none hangs. The
// pipes are made and closed by the cases. Used from the loop's thread only.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/loop.hpp"
#include "core/task.hpp"

namespace tarvex::testsupport::loopcases {

using namespace std::chrono_literals;
using Clock = Deadline::Clock;
using Trace = std::vector<std::string>;

// A non-blocking pipe, both ends closed on destruction.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void closeRead() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void closeWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  void put(std::string_view s) const { (void)!::write(w, s.data(), s.size()); }
  // Writes until the pipe takes no more.
  void fill() const {
    static const std::string block(65536, 'f');
    while (::write(w, block.data(), block.size()) > 0) {
    }
  }
  void drain() const {
    char buf[65536];
    while (::read(r, buf, sizeof buf) > 0) {
    }
  }
};

// ---- how a wait ends ----

enum class WaitKind { read, readable, writable };
enum class Then {
  bytesBefore,   // bytes are there before the wait
  closedBefore,  // the other end is closed before the wait
  bytesLater,    // bytes come (or room, for writable) 20 ms into the wait
  closedLater,   // the other end is closed 20 ms into the wait
  cancelLater,   // the wait is cancelled 20 ms into it
};
struct WaitCase {
  const char* name;
  WaitKind kind;
  Then then;
  ssize_t want;  // the wait's result
};

// For writable, the pipe is full first, so that only room made later (or
// the reader's end) ends the wait; "bytes before" leaves it room. The
// process must ignore SIGPIPE.
inline const WaitCase kWaitCases[] = {
    {"read, bytes there", WaitKind::read, Then::bytesBefore, 3},
    {"read, writer closed", WaitKind::read, Then::closedBefore, 0},
    {"read, bytes later", WaitKind::read, Then::bytesLater, 3},
    {"read, writer closed later", WaitKind::read, Then::closedLater, 0},
    {"read, cancelled", WaitKind::read, Then::cancelLater, -ECANCELED},
    {"readable, bytes there", WaitKind::readable, Then::bytesBefore, 1},
    {"readable, writer closed", WaitKind::readable, Then::closedBefore, 1},
    {"readable, bytes later", WaitKind::readable, Then::bytesLater, 1},
    {"readable, writer closed later", WaitKind::readable, Then::closedLater, 1},
    {"readable, cancelled", WaitKind::readable, Then::cancelLater, 0},
    {"writable, room there", WaitKind::writable, Then::bytesBefore, 1},
    {"writable, reader closed", WaitKind::writable, Then::closedBefore, 1},
    {"writable, room later", WaitKind::writable, Then::bytesLater, 1},
    {"writable, reader closed later", WaitKind::writable, Then::closedLater, 1},
    {"writable, cancelled", WaitKind::writable, Then::cancelLater, 0},
};

inline Task<ssize_t> waitEnds(Loop& loop, WaitCase c) {
  Pipe p;
  const bool writing = c.kind == WaitKind::writable;
  if (writing && c.then != Then::bytesBefore) p.fill();
  if (c.then == Then::bytesBefore && !writing) p.put("abc");
  if (c.then == Then::closedBefore) writing ? p.closeRead() : p.closeWrite();
  auto w = loop.watch(writing ? p.w : p.r);
  if (!w) co_return -9999;
  Watch& watch = **w;
  auto later = loop.deadline([&] {
    switch (c.then) {
      case Then::bytesLater: writing ? p.drain() : p.put("abc"); break;
      case Then::closedLater: writing ? p.closeRead() : p.closeWrite(); break;
      case Then::cancelLater: watch.cancel(); break;
      default: break;
    }
  });
  later->after(20ms);
  char buf[16];
  ssize_t got = 0;
  switch (c.kind) {
    case WaitKind::read: got = co_await watch.readSome(buf); break;
    case WaitKind::readable: got = co_await watch.readable(); break;
    case WaitKind::writable:
      // As a writer waits: after a write found the pipe full, and until
      // one is taken (or fails at once, the reader gone).
      for (int i = 0; i < 3; ++i) {
        if (::write(p.w, "x", 1) == 1 || errno == EPIPE) {
          got = 1;
          break;
        }
        got = co_await watch.writable();
        if (got == 0) break;
      }
      break;
  }
  co_return got;
}

// ---- time limits ----

// A step on the limit under test, in order: arm it for `ms` from now, arm
// it for a time that never comes, or destroy it.
struct Step {
  enum { arm, disarm, forever, destroy } what;
  int ms = 0;
};
struct DeadlineCase {
  const char* name;
  std::vector<Step> steps;
  int rearmInAction;  // times its own action arms it again, 10 ms on
  int wantFires;
  int wantFirstAtLeastMs;  // when it first fired, from the start
};

inline const std::vector<DeadlineCase>& deadlineCases() {
  static const std::vector<DeadlineCase> cases = {
      {"never armed", {}, 0, 0, 0},
      {"armed", {{Step::arm, 10}}, 0, 1, 10},
      {"armed again, later", {{Step::arm, 10}, {Step::arm, 100}}, 0, 1, 100},
      {"armed again, sooner", {{Step::arm, 100}, {Step::arm, 10}}, 0, 1, 10},
      {"disarmed", {{Step::arm, 10}, {Step::disarm}}, 0, 0, 0},
      {"armed for ever", {{Step::arm, 10}, {Step::forever}}, 0, 0, 0},
      {"destroyed", {{Step::arm, 10}, {Step::destroy}}, 0, 0, 0},
      {"armed again by its action", {{Step::arm, 10}}, 2, 3, 10},
  };
  return cases;
}

struct Fired {
  int fires = 0;
  int firstAtMs = -1;
};

// Waits 200 ms (a limit that cancels a wait that nothing else ends) while
// the limit under test goes through its steps.
inline Task<Fired> deadlineFires(Loop& loop, const DeadlineCase& c) {
  Pipe p;
  auto w = loop.watch(p.r);
  if (!w) co_return Fired{-1, -1};
  const auto start = Clock::now();
  Fired f;
  int rearms = c.rearmInAction;
  std::unique_ptr<Deadline> d;
  d = loop.deadline([&] {
    if (f.fires++ == 0) {
      f.firstAtMs = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    }
    if (rearms-- > 0) d->after(10ms);
  });
  for (const Step& s : c.steps) {
    switch (s.what) {
      case Step::arm: d->after(std::chrono::milliseconds(s.ms)); break;
      case Step::disarm: d->at(Clock::time_point::max()); break;
      case Step::forever: d->after(std::chrono::nanoseconds::max()); break;
      case Step::destroy: d.reset(); break;
    }
  }
  auto guard = loop.deadline([&] { (*w)->cancel(); });
  guard->after(200ms);
  co_await (*w)->readable();
  co_return f;
}

// ---- the order in which waits go on ----

// Waits until fd is readable, then notes that it went on. The watch is the
// task's own, or lent to *lent, where the caller may cancel it (and must
// then outlive the task).
inline Task<> waitsThenNotes(Loop& loop, int fd, std::string name, Trace& t,
                             std::unique_ptr<Watch>* lent = nullptr) {
  auto w = loop.watch(fd);
  if (!w) co_return;
  std::unique_ptr<Watch> own = std::move(*w);
  Watch& watch = *own;
  if (lent != nullptr) *lent = std::move(own);
  co_await watch.readable();
  t.push_back(name + " goes on");
}

// Two tasks wait; one limit's action cancels their waits in the order the
// case gives. Each goes on after the action, in the order its wait ended.
inline Task<Trace> resumeOrder(Loop& loop, bool secondFirst) {
  Pipe a, b;
  Trace t;
  std::unique_ptr<Watch> wa, wb;
  Task<> first = waitsThenNotes(loop, a.r, "first", t, &wa);
  Task<> second = waitsThenNotes(loop, b.r, "second", t, &wb);
  first.start();
  second.start();
  auto d = loop.deadline([&] {
    t.push_back("action begins");
    (secondFirst ? wb : wa)->cancel();
    (secondFirst ? wa : wb)->cancel();
    t.push_back("action ends");
  });
  d->after(10ms);
  co_await first;
  co_await second;
  co_return t;
}

// ---- a task destroyed while it waits ----

inline Task<> waitsThenDestroys(Loop& loop, int fd, Trace& t, Task<>& victim) {
  auto w = loop.watch(fd);
  if (!w) co_return;
  co_await (*w)->readable();
  t.push_back("first goes on");
  victim = Task<>();
}

// A waits on pipe a, B on pipe b. Either B is destroyed before its bytes
// come, or A (whose bytes came first) destroys it in the round in which
// B's bytes came too. B never goes on; the loop serves on.
inline Task<Trace> destroyedWhileWaiting(Loop& loop, bool inTheSameRound) {
  Pipe a, b;
  Trace t;
  Task<> second = waitsThenNotes(loop, b.r, "second", t);
  Task<> first = waitsThenDestroys(loop, a.r, t, second);
  first.start();
  second.start();
  if (!inTheSameRound) second = Task<>();
  a.put("x");
  b.put("y");
  co_await first;
  // Rounds in which b stays readable.
  Pipe quiet;
  auto w = loop.watch(quiet.r);
  if (!w) co_return t;
  auto d = loop.deadline([&] { (*w)->cancel(); });
  d->after(30ms);
  co_await (*w)->readable();
  t.push_back(second.valid() ? "second still there" : "second gone");
  co_return t;
}

// ---- readiness across waits ----

// Bytes that are there are all read without a new event, a small buffer at
// a time; then a read waits for the bytes that come 20 ms later, and so
// does a readable() once all was read (its caller then reads itself).
inline Task<std::string> readsWhatIsThere(Loop& loop) {
  Pipe p;
  p.put("abcdefghij");
  auto w = loop.watch(p.r);
  if (!w) co_return "no watch";
  Watch& watch = **w;
  std::string got;
  char buf[4];
  for (int i = 0; i < 3; ++i) {
    ssize_t n = co_await watch.readSome(buf);
    if (n <= 0) co_return got + "|ended " + std::to_string(n);
    got.append(buf, static_cast<size_t>(n)).append("|");
  }
  auto later = loop.deadline([&] { p.put("k"); });
  later->after(20ms);
  ssize_t n = co_await watch.readSome(buf);
  if (n <= 0) co_return got + "|ended " + std::to_string(n);
  got.append(buf, static_cast<size_t>(n)).append("|");
  later->after(20ms);
  auto guard = loop.deadline([&] { watch.cancel(); });
  guard->after(2s);
  ssize_t ready = co_await watch.readable();
  got += ready == 1 ? "readable|" : "not readable|";
  n = ::read(p.r, buf, sizeof buf);  // as a caller of readable() reads
  if (n > 0) got.append(buf, static_cast<size_t>(n));
  co_return got;
}
inline constexpr std::string_view kReadsWhatIsThere = "abcd|efgh|ij|k|readable|k";

}  // namespace tarvex::testsupport::loopcases
