// One event loop of the transport: an epoll of its own, the connections it
// serves, and the Loop (core/loop.hpp) that the requests of those
// connections wait with. Everything here runs on the loop's own thread,
// except post(), stop(), the count of connections (read by any loop) and
// the end of a watch the loop retains. Internal to the transport.
//
// Descriptors are registered once, edge-triggered, and the loop remembers
// what their last event said: a read is tried only when the descriptor may
// hold bytes, so a wait for a child's answer costs no empty read, and a
// registration costs no system call until it ends.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/loop.hpp"
#include "core/os.hpp"
#include "http/workers.hpp"

namespace tarvex::http {

class EventLoop;

// A descriptor registered with a loop, and what its events do. The loop
// frees it (retire()) only once the events of the current round are
// handled, so an event that names it after it ended finds it marked dead.
class Registered {
 public:
  virtual ~Registered() = default;
  // events: the epoll events reported.
  virtual void ready(uint32_t events) = 0;
  bool dead = false;
};

// The state of one watched descriptor: whether it may be read or written
// now, and the wait under way. Owned by its loop; a WatchHandle (the Watch
// users hold) retires it. Public for the transport's connections.
class WatchState final : public Registered {
 public:
  WatchState(EventLoop& loop, int fd) : loop_(loop), fd_(fd) {}
  void ready(uint32_t events) override;

  // Tries op at once: true when it completed (op.result set), false when
  // it now waits for the descriptor's next event.
  bool start(Watch::Op& op);
  void cancel();
  // Called on an event when no wait is under way and the descriptor may
  // be read: how an idle connection learns of its next request.
  void onIdleReadable(void (*fn)(void*), void* arg) {
    idleFn_ = fn;
    idleArg_ = arg;
  }
  // Reads into buf without waiting: the count, 0 at end-of-stream, -errno,
  // or -EAGAIN when the descriptor holds nothing now (its next bytes then
  // bring an event). Only when no wait is under way.
  ssize_t readNow(std::span<char> buf);
  int fd() const { return fd_; }

 private:
  friend class EventLoop;
  // The attempt of op: true when it completed.
  bool attempt(Watch::Op& op);

  EventLoop& loop_;
  int fd_;
  bool canRead_ = false;  // an event said so and no read found it empty since
  bool canWrite_ = true;  // no write found it full since the last event
  bool hungUp_ = false;   // the peer closed its end: reads never wait again
  bool cancelled_ = false;
  Watch::Op* op_ = nullptr;
  void (*idleFn_)(void*) = nullptr;
  void* idleArg_ = nullptr;
};

// Something a loop owns until it ends itself (a connection, the listener):
// whatever of it is left when the loop is destroyed goes with the loop.
class Owned {
 public:
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  virtual ~Owned();

 private:
  friend class EventLoop;
  EventLoop* owner_ = nullptr;
  Owned* prev_ = nullptr;
  Owned* next_ = nullptr;
};

class EventLoop final : public Loop {
 public:
  // Makes the loop with its epoll and wake descriptors now, so that its
  // first connection cannot fail for want of descriptors later.
  static Result<std::unique_ptr<EventLoop>> Create(WorkerPool& workers);
  // On the loop's thread, or once it has stopped: frees every
  // registration, and with the connections the requests they serve.
  ~EventLoop() override;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Serves on the calling thread until stop().
  void run();
  // Any thread: run() returns soon; what was posted and not run is dropped.
  void stop();
  // Any thread: runs fn on the loop's thread, after what was posted before.
  void post(std::move_only_function<void()> fn);

  // Connections this loop serves now.
  std::atomic<size_t>& connections() { return connections_; }

  Result<std::unique_ptr<Watch>> watch(int fd) override;
  std::unique_ptr<Deadline> deadline(std::function<void()> fn) override;
  // The watch stays registered here; another thread that ends it takes it
  // out of this loop's epoll and leaves it to this loop to free after its
  // current round.
  std::unique_ptr<RetainedWatch> keep(std::unique_ptr<Watch> w) override;

  // Registers r for fd's events, edge-triggered: for reading and writing,
  // or with readOnly for reading alone (a descriptor that is always
  // writable would report every read of it as an event). Errors: the
  // system's.
  Result<> add(int fd, Registered* r, bool readOnly = false);
  // Ends r's registration for fd (when fd stays open), and frees r once
  // this round's events are handled. With fd -1 (fd already closed), only
  // the latter.
  void retire(int fd, Registered* r);

  // Takes o: deleted with the loop unless it was deleted before.
  void own(Owned* o);

  // The WatchState behind a Watch of this loop.
  static WatchState& stateOf(Watch& w);

  // The loop's thread defers its log lines while it runs (see deferLines)
  // and writes them at the end of each round. co_await linesOut() resumes
  // the caller once the lines gathered so far are written (at once when
  // there are none): an answer sent after it follows its request's line,
  // and the lines of every request a round answers go out in one write.
  class LinesOut {
   public:
    explicit LinesOut(EventLoop& loop) : loop_(loop) {}
    LinesOut(const LinesOut&) = delete;
    LinesOut& operator=(const LinesOut&) = delete;
    ~LinesOut();
    bool await_ready() const noexcept;
    void await_suspend(std::coroutine_handle<> h);
    void await_resume() const noexcept {}

   private:
    friend class EventLoop;
    EventLoop& loop_;
    std::coroutine_handle<> waiter_;
    size_t slot_ = SIZE_MAX;  // its place in the loop's list while it waits
  };
  LinesOut linesOut() { return LinesOut(*this); }

 protected:
  void runOnWorker(std::move_only_function<void()> fn, std::coroutine_handle<> h) override;

 private:
  friend class WatchState;
  friend class Owned;
  class LoopDeadline;
  class LoopRetainedWatch;
  struct RetainedSet;
  class Wakeup;

  explicit EventLoop(WorkerPool& workers);
  // One round: waits for events up to the nearest limit, handles them,
  // then the limits that are due and the waits they cancelled.
  void turn();
  void runPosted();
  void limitsDue();
  void freeRetired();
  void retireEndedElsewhere();
  // Writes the gathered lines and resumes those waiting for them, until
  // none waits.
  void linesDone();

  WorkerPool& workers_;
  Fd epoll_;
  Fd wakeFd_;  // an eventfd: post() and stop() from other threads
  std::unique_ptr<Wakeup> wakeup_;
  std::atomic<bool> stopped_{false};
  std::atomic<size_t> connections_{0};

  std::mutex postMu_;  // guards posted_, woken_
  std::vector<std::move_only_function<void()>> posted_;
  std::vector<std::move_only_function<void()>> running_;  // this loop's thread only
  bool woken_ = false;                                    // a wake is written and not yet read

  Owned* owned_ = nullptr;  // a list through Owned's links
  std::vector<Registered*> retired_;
  // The watches this loop retains; shared with them, so that one ended
  // after the loop finds it gone.
  std::shared_ptr<RetainedSet> retained_;
  std::vector<WatchState*> cancelled_;   // waits ended by cancel(), to resume
  std::vector<LinesOut*> linesWaiters_;  // null where a waiter went away

  // The time limits of this loop, its one clock: the loop waits for events
  // no longer than the earliest of them, so arming and disarming a limit
  // costs no system call.
  std::vector<LoopDeadline*> deadlines_;
  Deadline::Clock::time_point limitsAt_ = Deadline::Clock::time_point::max();
};

}  // namespace tarvex::http
