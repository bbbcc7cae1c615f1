// A Loop driven by poll(2) on the calling thread, for callers that may block
// (the pool's warm-up at start-up, the closes of its attrition worker,
// tests): run() drives one task to its end and returns its value. Its
// workers are the calling thread itself, and it retains no watch (keep()
// ends it). Used by one thread; not shared.
#pragma once

#include <poll.h>

#include <coroutine>
#include <vector>

#include "core/loop.hpp"
#include "core/task.hpp"

namespace tarvex {

class PollLoop final : public Loop {
 public:
  PollLoop() = default;
  PollLoop(const PollLoop&) = delete;
  PollLoop& operator=(const PollLoop&) = delete;

  // Runs task until it has ended; its value.
  template <typename T>
  T run(Task<T> task) {
    task.start();
    while (!task.done()) turn();
    return task.result();
  }

  // One round: resumes one task that is ready, or waits for the watched
  // descriptors up to the nearest deadline and runs the deadlines that
  // passed. For a caller that drives a started task itself (a test that
  // abandons one half-way).
  void turn();

  Result<std::unique_ptr<Watch>> watch(int fd) override;
  std::unique_ptr<Deadline> deadline(std::function<void()> fn) override;

 protected:
  void runOnWorker(std::move_only_function<void()> fn, std::coroutine_handle<> h) override;

 private:
  class PollWatch;
  class PollDeadline;
  // Runs the deadlines due at now.
  void runDue(Deadline::Clock::time_point now);
  friend class PollWatch;
  friend class PollDeadline;

  // A task to resume and the watch whose wait ended (null after a
  // worker's): a watch destroyed before that turn drops its entries, as
  // the waiter may have gone with it (its task was destroyed).
  struct Ready {
    std::coroutine_handle<> task;
    PollWatch* from = nullptr;
  };

  std::vector<PollWatch*> watches_;
  std::vector<PollDeadline*> deadlines_;
  std::vector<Ready> ready_;
  size_t readyAt_ = 0;  // the next of ready_ to resume
  // turn()'s scratch, kept so that a warm loop allocates nothing.
  std::vector<struct pollfd> fds_;
  std::vector<PollWatch*> polled_;
};

}  // namespace tarvex
