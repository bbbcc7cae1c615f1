#include "http/blocking.hpp"

#include <thread>

namespace tarvex::http {

void BlockingExecutor::submit(std::move_only_function<void()> task) {
  bool spawn;
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    // Each queued task needs a waiting worker of its own, or a new one.
    spawn = tasks_.size() > idle_;
  }
  if (spawn) {
    std::thread([this] { workerLoop(); }).detach();
  } else {
    cv_.notify_one();
  }
}

// Runs on a worker thread: takes tasks until none arrives within idleExit_.
// The worker itself keeps idle_ right on both sides of its wait.
void BlockingExecutor::workerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (tasks_.empty()) {
      ++idle_;
      bool got = cv_.wait_for(lock, idleExit_, [this] { return !tasks_.empty(); });
      --idle_;
      if (!got) return;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

}  // namespace tarvex::http
