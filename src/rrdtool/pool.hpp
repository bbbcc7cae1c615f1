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

#include "core/body.hpp"
#include "core/error.hpp"
#include "core/loop.hpp"
#include "core/task.hpp"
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
class RemoteControlPool;

// A new pool on the heap, whose signal is derived from ctx (may be null),
// with the defaults applied; starts the attrition worker and no child. Not
// movable: the worker keeps its address.
std::unique_ptr<RemoteControlPool> NewPool(const std::shared_ptr<CancelSignal>& ctx,
                                           PoolOptions opts);

class RemoteControlPool final {
 public:
  // Close()s the pool.
  ~RemoteControlPool();
  RemoteControlPool(const RemoteControlPool&) = delete;
  RemoteControlPool& operator=(const RemoteControlPool&) = delete;

  // A ready child attached to loop (RemoteControl::Attach): the longest-idle
  // one after it passed a "pwd" check (on failure it is closed and a fresh
  // child is started instead; no other idle child is tried), or a freshly
  // started one when none is idle, unchecked. "rrd tool pool closed" after
  // Close(). A fresh child is started on a worker.
  Task<Result<std::unique_ptr<RemoteControl>>> Get(Loop& loop);

  // Gives a child back from loop: parked there (RemoteControl::Park), then
  // appended as the newest idle
  // child, or closed on loop when MaxSize are idle or the pool is closed.
  // Null is ignored.
  Task<> GiveBack(Loop& loop, std::unique_ptr<RemoteControl> rc);

  // The pooled call: takes a child with Get (so a reused child answers
  // "pwd" first, in lockstep with the command), runs one command on it and
  // returns its output lines joined with nothing between them (with ends,
  // also where they ended: see LineEnds). The child is
  // given back on every way out, after a failed command as after a
  // successful one; a command is never sent twice. Errors: Get's, or the
  // command's (see RemoteControl::Command). Abandoned half-way (its task
  // destroyed), the child it holds is killed and reaped.
  Task<Result<Body>> Run(Loop& loop, const std::vector<std::string>& args,
                         LineEnds* ends = nullptr);

  // Get and Run on the calling thread, which they block (start-up and
  // tests); the child Get returns is attached to nothing.
  Result<std::unique_ptr<RemoteControl>> Get();
  Result<Body> Run(const std::vector<std::string>& args);

  // Takes a child back, healthy or not: appended as the newest idle child,
  // or closed (blocking) when MaxSize are idle or the pool is closed. Null
  // is ignored.
  void Recycle(std::unique_ptr<RemoteControl> rc);

  // Raises the pool's signal (killing every child bound to it, handed out or
  // idle), stops the attrition worker, and closes the idle children. Later
  // Get calls fail; later Recycle calls close the child. Idempotent.
  void Close();

  const PoolOptions& options() const { return opts_; }
  // The number of idle children now.
  size_t idleCount();

 private:
  friend std::unique_ptr<RemoteControlPool> NewPool(const std::shared_ptr<CancelSignal>& ctx,
                                                    PoolOptions opts);
  RemoteControlPool(const std::shared_ptr<CancelSignal>& ctx, PoolOptions opts);
  void attritionWorker();
  // A fresh child bound to the pool's signal, unchecked.
  Result<std::unique_ptr<RemoteControl>> StartChild();
  // Marks the pool used and takes the longest-idle child with its OnStdout
  // cleared; null when none is idle. "rrd tool pool closed" after Close().
  Result<std::unique_ptr<RemoteControl>> takeIdle();
  // Appends rc as the newest idle child; returns it when it is not kept.
  std::unique_ptr<RemoteControl> keep(std::unique_ptr<RemoteControl> rc);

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

}  // namespace tarvex::rrdtool
