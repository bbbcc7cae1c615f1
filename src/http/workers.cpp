#include "http/workers.hpp"

#include <system_error>
#include <thread>

namespace tarvex::http {

Result<> startDetachedThread(std::move_only_function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
    return {};
  } catch (const std::system_error& e) {
    return fail("unable to start a thread: " + e.code().message());
  }
}

WorkerPool::WorkerPool(WorkerOptions opts) : opts_(std::move(opts)) {
  if (opts_.MaxWorkers == 0) opts_.MaxWorkers = 1;
  if (!opts_.StartThread) opts_.StartThread = startDetachedThread;
}

Result<std::unique_ptr<WorkerPool>> WorkerPool::Create(WorkerOptions opts) {
  std::unique_ptr<WorkerPool> ex(new WorkerPool(std::move(opts)));
  {
    std::lock_guard lock(ex->mu_);
    ++ex->live_;
  }
  if (auto r = ex->startWorker(); !r) return std::unexpected(r.error());
  return ex;
}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  work_.notify_all();
  ended_.wait(lock, [this] { return live_ == 0; });
  tasks_.clear();
}

// live_ already counts the worker; a refused thread takes it back.
Result<> WorkerPool::startWorker() {
  auto started = opts_.StartThread([this] { workerLoop(); });
  if (!started) {
    std::lock_guard lock(mu_);
    --live_;
    ended_.notify_all();
  }
  return started;
}

void WorkerPool::submit(std::move_only_function<void()> task) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    // Each queued task needs a waiting worker of its own, or a new one.
    if (tasks_.size() > idle_ && live_ < opts_.MaxWorkers) {
      ++live_;
      start = true;
    }
  }
  work_.notify_one();
  // Refused: the task stays queued for a worker that comes free.
  if (start) (void)startWorker();
}

size_t WorkerPool::workers() {
  std::lock_guard lock(mu_);
  return live_;
}

// Runs on a worker thread: takes tasks until none arrives within IdleExit
// (the last worker stays), or until the pool stops.
void WorkerPool::workerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (tasks_.empty() && !stopping_) {
      ++idle_;
      bool got =
          work_.wait_for(lock, opts_.IdleExit, [this] { return !tasks_.empty() || stopping_; });
      --idle_;
      if (!got && live_ > 1) {
        --live_;
        ended_.notify_all();
        return;
      }
    }
    if (stopping_) break;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
  --live_;
  ended_.notify_all();
}

}  // namespace tarvex::http
