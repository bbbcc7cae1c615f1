// A pool of worker threads for handlers that may block. It grows a thread
// whenever a task arrives and no worker is idle, so a slow task never delays
// another, and a worker that stays idle for a while ends. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace tarvex::http {

class BlockingExecutor final {
 public:
  explicit BlockingExecutor(std::chrono::seconds idleExit = std::chrono::seconds(30))
      : idleExit_(idleExit) {}
  BlockingExecutor(const BlockingExecutor&) = delete;
  BlockingExecutor& operator=(const BlockingExecutor&) = delete;

  // Runs task on a worker thread, starting one when none is idle.
  void submit(std::move_only_function<void()> task);

 private:
  void workerLoop();

  const std::chrono::seconds idleExit_;
  std::mutex mu_;  // guards tasks_, idle_
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> tasks_;
  size_t idle_ = 0;
};

}  // namespace tarvex::http
