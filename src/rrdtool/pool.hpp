// The pool of idle rrdtool remote-control children and the pooled call.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "rrdtool/cancel.hpp"
#include "rrdtool/remote_control.hpp"

namespace tarvex::rrdtool {

struct PoolOptions {
  rrdtool::RemoteControlOptions RemoteControlOptions;
  int64_t MaxSize = 0;  // most idle children kept; 0 or less means 8
  // Attrition period; 0 means 300 s. A negative value disables attrition
  // (the server refuses it at start-up before creating a pool).
  std::chrono::nanoseconds AttritionDelay{0};
};

// Idle remote-control children for reuse. Thread-safe. Get hands out a child
// the caller owns until it gives it back with Recycle; a background worker
// stops the longest-idle child after each period in which Get was not called.
class RemoteControlPool final {
 public:
  // A pool whose signal is derived from ctx (may be null), with the defaults
  // applied; starts the attrition worker and no child. Not movable: the
  // worker keeps its address.
  RemoteControlPool(const std::shared_ptr<CancelSignal>& ctx, PoolOptions opts);
  // Close()s the pool.
  ~RemoteControlPool();
  RemoteControlPool(const RemoteControlPool&) = delete;
  RemoteControlPool& operator=(const RemoteControlPool&) = delete;

  // A ready child: the longest-idle one after it passed a "pwd" check (on
  // failure it is closed and a fresh child is started instead; no other idle
  // child is tried), or a freshly started one when none is idle, unchecked.
  // "rrd tool pool closed" after Close(). A reused child handed out runs on
  // the caller's CPU (RemoteControl::FollowCaller), as the caller drives it;
  // a fresh one has the CPUs of the thread that started it.
  Result<std::unique_ptr<RemoteControl>> Get();

  // Get in two halves, for a caller that runs the "pwd" check itself
  // without blocking (PooledRun). TakeIdle: "rrd tool pool closed" after
  // Close(); else marks the pool used and returns the longest-idle child
  // with its OnStdout cleared, or null when none is idle. StartChild: a
  // fresh child, unchecked.
  Result<std::unique_ptr<RemoteControl>> TakeIdle();
  Result<std::unique_ptr<RemoteControl>> StartChild();

  // Takes a child back, healthy or not: appended as the newest idle child,
  // or closed when MaxSize are idle or the pool is closed. Null is ignored.
  void Recycle(std::unique_ptr<RemoteControl> rc);
  // Recycle without the close: returns the child when Recycle would close
  // it, for a caller that closes it where waiting is allowed.
  std::unique_ptr<RemoteControl> Keep(std::unique_ptr<RemoteControl> rc);

  // The pooled call: takes a child with Get (so a reused child answers
  // "pwd" first), runs one command on it and returns its output lines
  // joined with nothing between them. The child is recycled on every way
  // out, after a failed command as after a successful one; a command is
  // never sent twice. Errors: Get's, or the command's (see RunCommand).
  Result<std::string> Run(const std::vector<std::string>& args);
  // Run's second half, on the child it is given (from Get, or a fresh one).
  Result<std::string> RunOn(std::unique_ptr<RemoteControl> rc,
                            const std::vector<std::string>& args);

  // Raises the pool's signal (killing every child bound to it, handed out or
  // idle), stops the attrition worker, and closes the idle children. Later
  // Get calls fail; later Recycle calls close the child. Idempotent.
  void Close();

  const PoolOptions& options() const { return opts_; }
  // The number of idle children now.
  size_t idleCount();

 private:
  void attritionWorker();

  PoolOptions opts_;
  std::shared_ptr<CancelSignal> ctx_;
  std::mutex rrdToolFreeListLock_;  // guards rrdToolFreeList_ and closed_
  std::list<std::unique_ptr<RemoteControl>> rrdToolFreeList_;  // front: idle longest
  bool closed_ = false;
  std::atomic<uint32_t> attritionMarker_{0};  // 1 when Get ran since the last tick

  std::mutex workerMu_;  // guards stopWorker_
  std::condition_variable workerWake_;
  bool stopWorker_ = false;
  CancelSignal::Registration workerStop_;
  std::mutex closeMu_;  // guards worker_ against concurrent Close calls
  std::thread worker_;
};

// A new pool on the heap (see the constructor).
std::unique_ptr<RemoteControlPool> NewPool(std::shared_ptr<CancelSignal> ctx, PoolOptions opts);

}  // namespace tarvex::rrdtool
