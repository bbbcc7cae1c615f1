// The waiting interface of a request's work: the event loop that serves the
// request's connection. Work that waits for a child process is a Task
// (core/task.hpp) that co_awaits this interface: a descriptor becoming
// readable or writable (a Watch), a time limit (a Deadline), or a function
// run on a worker thread; a watch may stay registered with its loop between
// two owners (a RetainedWatch). The transport implements it once with its
// event loops; PollLoop (core/poll_loop.hpp) implements it with poll(2) for
// callers that may block. Everything here is used from the loop's own
// thread only, but for ending a RetainedWatch (any thread); a wait resumes
// its task on that thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <span>

#include "core/error.hpp"

namespace tarvex {

// A descriptor (non-blocking) that a loop watches until the Watch is
// destroyed; the descriptor stays its owner's and must stay open until then.
// Destroying a Watch ends a wait still pending without resuming its waiter.
class Watch {
 public:
  virtual ~Watch() = default;

  // co_await readSome(buf): waits until the descriptor holds bytes or is at
  // its end, then reads into buf: the count read, 0 at end-of-stream, or
  // -errno (-ECANCELED after cancel()). buf must stay valid meanwhile.
  auto readSome(std::span<char> buf) { return Await(*this, Kind::read, buf); }
  // co_await readable() / writable(): true once the descriptor is ready,
  // false after cancel(). For a caller that reads or writes the descriptor
  // itself, and waits only once it found the descriptor empty (or full):
  // a loop may take the last readiness it saw as used up by the wait.
  auto readable() { return Await(*this, Kind::readable, {}); }
  auto writable() { return Await(*this, Kind::writable, {}); }

  // Ends the pending wait, if any, with the cancelled result. For a
  // deadline's action.
  virtual void cancel() = 0;

  // For the implementations: the kinds of wait and one wait under way.
  enum class Kind { read, readable, writable };
  // One wait: its waiter and, once it is resumed, its result (for a read
  // the count or -errno, for the others 1 or 0).
  struct Op {
    Kind kind;
    std::span<char> buf;
    std::coroutine_handle<> waiter;
    ssize_t result = 0;
  };

 protected:
  // Starts op: true when it completed at once (op.result set; the waiter
  // goes on without suspending), else false, and the implementation sets
  // op.result and resumes op.waiter on the loop once it is done (never from
  // within start()).
  virtual bool start(Op& op) = 0;

 private:
  struct Await {
    Await(Watch& w, Kind k, std::span<char> b) : watch(w), op{k, b, {}, 0} {}
    Watch& watch;
    Op op;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) {
      op.waiter = h;
      return !watch.start(op);
    }
    ssize_t await_resume() const noexcept { return op.result; }
  };
};

// A time limit on a loop: once armed, its action runs on the loop when the
// time comes, unless it was armed again, disarmed or destroyed first. The
// action may only signal and cancel waits (Watch::cancel); it must not
// destroy the Deadline.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~Deadline() = default;
  // Arms the limit for `when` (in place of an earlier one); max() disarms.
  virtual void at(Clock::time_point when) = 0;
  // Arms it for `limit` from now (saturating).
  void after(std::chrono::nanoseconds limit) {
    auto now = Clock::now();
    at(limit >= Clock::time_point::max() - now
           ? Clock::time_point::max()
           : now + std::chrono::duration_cast<Clock::duration>(limit));
  }
};

class Loop;

// A Watch that its loop keeps registered while the descriptor's owner is
// idle (a pooled child between two requests): the same loop takes it back
// at no cost. Destroying it (any thread) ends the registration.
class RetainedWatch {
 public:
  virtual ~RetainedWatch() = default;
  // The watch again, when loop is the one that kept it; else null.
  virtual std::unique_ptr<Watch> resume(Loop& loop) = 0;
};

class Loop {
 public:
  virtual ~Loop() = default;

  // Keeps w registered for a later resume() from this loop, from this
  // loop's thread with no wait pending on w; null (w ended) where the loop
  // keeps nothing.
  virtual std::unique_ptr<RetainedWatch> keep(std::unique_ptr<Watch> /*w*/) { return nullptr; }

  // Starts watching fd (a pipe end or a pidfd). Errors: the system's.
  virtual Result<std::unique_ptr<Watch>> watch(int fd) = 0;
  // A disarmed time limit whose action is fn.
  virtual std::unique_ptr<Deadline> deadline(std::function<void()> fn) = 0;

  // co_await offload(fn): runs fn on a worker thread (processor work or a
  // short system call, never a wait for a child) and resumes on this loop
  // once it has returned. fn must not touch the loop.
  auto offload(std::move_only_function<void()> fn) {
    struct Await {
      Loop& loop;
      std::move_only_function<void()> fn;
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<> h) { loop.runOnWorker(std::move(fn), h); }
      void await_resume() const noexcept {}
    };
    return Await{*this, std::move(fn)};
  }

 protected:
  // Runs fn on a worker, then resumes h on this loop.
  virtual void runOnWorker(std::move_only_function<void()> fn, std::coroutine_handle<> h) = 0;
};

}  // namespace tarvex
