// The pool of idle rrdtool remote-control children and the pooled call.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/body.hpp"
#include "core/error.hpp"
#include "core/loop.hpp"
#include "core/os.hpp"
#include "core/task.hpp"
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
// the caller owns until it gives it back with Recycle. The pool's own thread
// runs a loop of its own for what must not wait on a request: after each
// attrition period in which Get was not called it stops the longest-idle
// child, and it closes the children that come back to a full pool (the
// surplus), so that neither an answer nor a connection's next request waits
// for a child's exit.
class RemoteControlPool;

// A new pool on the heap with the defaults applied; starts the pool's thread
// and no child. Errors: the thread's wake-up pipe could not be made.
Result<std::unique_ptr<RemoteControlPool>> NewPool(PoolOptions opts);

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
  // Get on a loop of the calling thread, which it blocks (the start-up
  // warm-up); the child is attached to nothing.
  Result<std::unique_ptr<RemoteControl>> Get();

  // Takes a child back, healthy or not, and never waits: parked on the loop
  // it is attached to (RemoteControl::Park; on that loop's thread), then
  // appended as the newest idle child, or, when MaxSize are idle, handed to
  // the pool's thread, which closes it. After Close() the child is closed
  // here. Null is ignored.
  void Recycle(std::unique_ptr<RemoteControl> rc);

  // The pooled call: takes a child with Get (so a reused child answers
  // "pwd" first, in lockstep with the command), runs one command on it and
  // returns its output lines joined with nothing between them (with ends,
  // also where they ended: see LineEnds). The child is recycled on every
  // way out, after a failed command as after a successful one. Errors:
  // Get's, or the command's (see RemoteControl::Command). Abandoned
  // half-way (its task destroyed), the child it holds is killed and reaped.
  Task<Result<Body>> Run(Loop& loop, const std::vector<std::string>& args,
                         LineEnds* ends = nullptr);

  // Closes the idle children and ends the pool's thread once the children
  // it closes have exited. Later Get calls fail with "rrd tool pool closed";
  // a child recycled later is closed at once. Idempotent.
  void Close();

  const PoolOptions& Options() const { return opts_; }
  // The number of idle children now.
  size_t IdleCount();

  // The seconds of the last minute in which children were both started and
  // closed as surplus that make the churn sustained, and a line about it is
  // written (at most one a minute).
  static constexpr int kChurnSeconds = 5;

 private:
  explicit RemoteControlPool(PoolOptions opts);
  friend Result<std::unique_ptr<RemoteControlPool>> NewPool(PoolOptions opts);

  // Marks the pool used and takes the longest-idle child with its OnStdout
  // cleared; null when none is idle (a child is then started and counted).
  // "rrd tool pool closed" after Close().
  Result<std::unique_ptr<RemoteControl>> takeIdle();
  // A fresh child attached to loop, started from a worker of it.
  Task<Result<std::unique_ptr<RemoteControl>>> startChild(Loop& loop);
  // A handed-out child that will not come back (its start failed).
  void lost();
  // Queues rc for the pool's thread to close, and wakes it.
  void handOver(std::unique_ptr<RemoteControl> rc);

  // The pool's thread: its loop, the attrition ticks and the closes.
  void thread();
  Task<> serve(Loop& loop);

  // Children started and closed as surplus, per second of the last minute,
  // and the most handed out at once; under rrdToolFreeListLock_.
  struct Second {
    int64_t at = -1;  // seconds of the steady clock
    uint32_t started = 0, surplus = 0;
    uint64_t peak = 0;
  };
  Second& second(std::chrono::steady_clock::time_point now);
  // After a surplus close: the churn line when the churn is sustained.
  void noteChurn(std::chrono::steady_clock::time_point now);

  PoolOptions opts_;
  std::mutex rrdToolFreeListLock_;                             // guards everything down to toClose_
  std::list<std::unique_ptr<RemoteControl>> rrdToolFreeList_;  // front: idle longest
  bool closed_ = false;
  uint64_t inUse_ = 0;  // handed out now
  std::array<Second, 60> seconds_{};
  std::chrono::steady_clock::time_point lastChurnLine_{};
  bool churnLogged_ = false;
  std::vector<std::unique_ptr<RemoteControl>> toClose_;  // for the pool's thread
  std::atomic<uint32_t> attritionMarker_{0};             // 1 when Get ran since the last tick

  Fd wakeRead_, wakeWrite_;  // a byte on the pipe wakes the pool's thread
  std::latch serving_{1};    // counted down once the pool's loop waits
  std::mutex closeMu_;       // one joiner, however many Close calls
  std::thread thread_;
};

}  // namespace tarvex::rrdtool
