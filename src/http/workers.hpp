// A bounded pool of worker threads for the short processor work of requests
// (password hashes, large form bodies, starting a child): never a wait for a
// child. A task that finds no idle worker starts one, up to MaxWorkers; past
// that bound, or when the system refuses a new thread (a task limit
// reached), it waits in the queue for the next worker that comes free: a
// refused thread is never an error. Thread-safe.
//
// Workers: Create starts the first one, and from then on at least one lives
// until the pool is destroyed, so a queued task always has a worker to run
// it; the others end after IdleExit without a task. Workers are detached;
// the destructor tells them to stop and waits until every one has ended (a
// running task is finished first, tasks still queued are destroyed without
// running).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "core/error.hpp"

namespace tarvex::http {

struct WorkerOptions {
  size_t MaxWorkers = 16;  // at least 1
  std::chrono::milliseconds IdleExit = std::chrono::seconds(30);
  // Starts fn on a new thread, or fails with the system's reason. Empty:
  // startDetachedThread.
  std::function<Result<>(std::move_only_function<void()> fn)> StartThread;
};

class WorkerPool final {
 public:
  // Starts the first worker; fails with the system's reason when it cannot.
  static Result<std::unique_ptr<WorkerPool>> Create(WorkerOptions opts);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues task to run on a worker thread, starting a worker when none is
  // idle and the bound allows. Never fails and never blocks for long.
  void submit(std::move_only_function<void()> task);

  // Workers alive now (for tests and diagnostics).
  size_t workers();

 private:
  explicit WorkerPool(WorkerOptions opts);
  Result<> startWorker();
  void workerLoop();

  WorkerOptions opts_;
  std::mutex mu_;                  // guards tasks_, idle_, live_, stopping_
  std::condition_variable work_;   // a task was queued, or stopping
  std::condition_variable ended_;  // a worker ended
  std::deque<std::move_only_function<void()>> tasks_;
  size_t idle_ = 0;  // workers waiting for a task
  size_t live_ = 0;  // workers started and not yet ended (or being started)
  bool stopping_ = false;
};

// Starts fn on a detached thread, or fails with the system's reason (a task
// or memory limit reached).
Result<> startDetachedThread(std::move_only_function<void()> fn);

}  // namespace tarvex::http
