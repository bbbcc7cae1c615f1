// One event loop of the transport: its io_context, the connections it
// serves, and the Loop (core/loop.hpp) that the requests of those
// connections wait with. Everything here runs on the loop's own thread,
// except the count of connections (read by any loop) and abandonTasks()
// (called once the loop's thread has stopped). Internal to the transport.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

#include "core/loop.hpp"
#include "core/task.hpp"
#include "http/workers.hpp"

namespace tarvex::http {

class EventLoop final : public Loop {
 public:
  // Makes the loop and its reactor (an epoll, an event and a timer
  // descriptor) now, so that its first connection cannot fail for want of
  // descriptors later. Throws boost::system::system_error when the system
  // refuses them.
  explicit EventLoop(WorkerPool& workers);
  ~EventLoop() override;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  boost::asio::io_context& io() { return io_; }
  // Connections this loop serves now.
  std::atomic<size_t>& connections() { return connections_; }

  // From the loop's own thread: holds the thread to one CPU of the
  // process's set (the index-th, modulo their count), so that the loop and
  // the child it drives take turns on one warm CPU, and checks every
  // second that the CPU still serves: when the thread waited for it more
  // than a fifth of that second (another process keeps it busy), or the
  // process's set changed, the loop runs on the whole set (or its new CPU),
  // and tries its own CPU again later, waiting longer each time it finds
  // it busy again.
  void placeOn(size_t index);

  Result<std::unique_ptr<Watch>> watch(int fd) override;
  std::unique_ptr<Deadline> deadline(std::function<void()> fn) override;

  // In a transport coroutine of this loop: waits until a started task has
  // ended.
  boost::asio::awaitable<void> finish(Task<>& task);
  // Once the loop's thread has stopped: destroys the coroutines still
  // waiting in finish(), and with them their tasks, so that whatever those
  // hold (children, descriptors) is released while the loop still exists.
  void abandonTasks();

  // One coroutine waiting in finish(), and its end there; public for
  // finish()'s handler type.
  struct Waiting {
    virtual ~Waiting() = default;
  };
  void forget(Waiting* w) { waiting_.erase(w); }

 protected:
  void runOnWorker(std::move_only_function<void()> fn, std::coroutine_handle<> h) override;

 private:
  boost::asio::io_context io_{1};
  WorkerPool& workers_;
  std::atomic<size_t> connections_{0};
  std::unordered_set<Waiting*> waiting_;  // this loop's thread only

  // The time limits of this loop's requests share one timer, armed for the
  // earliest of them only when that comes sooner than the timer is armed
  // for: an exchange that arms its limit and disarms it again costs no
  // system call. This loop's thread only.
  class LoopDeadline;
  void armLimits(Deadline::Clock::time_point when);
  void limitsDue();
  std::vector<LoopDeadline*> deadlines_;
  boost::asio::steady_timer limits_{io_};
  Deadline::Clock::time_point limitsAt_ = Deadline::Clock::time_point::max();  // limits_ waits for

  // placeOn()'s state, this loop's thread only.
  void checkPlacement();
  size_t index_ = 0;
  boost::asio::steady_timer placement_{io_};
  int pinned_ = -1;           // the CPU the thread is held to; -1: the whole set
  uint64_t lastDelay_ = 0;    // run delay at the last check
  unsigned backoff_ = 2;      // seconds to stay off a CPU found busy
  unsigned offFor_ = 0;       // seconds left before trying it again
  unsigned quietPinned_ = 0;  // seconds pinned without contention
};

}  // namespace tarvex::http
