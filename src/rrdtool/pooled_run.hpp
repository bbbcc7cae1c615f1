// The pooled call (RemoteControlPool::Run) as steps for an event loop: the
// reused child's "pwd" check and the command run without blocking, in
// lockstep, while the caller waits for readiness between steps; whatever
// must wait for a process (starting a child, closing one) is a blocking step
// that the caller runs on a thread that may block. Free of any event
// library: it says what it waits for and consumes what is there.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "rrdtool/pool.hpp"
#include "rrdtool/remote_control.hpp"

namespace tarvex::rrdtool {

class PooledRun final {
 public:
  using Clock = std::chrono::steady_clock;

  // One command on a child of pool; args must outlive the run. Nothing
  // happens before the first Advance().
  PooledRun(RemoteControlPool& pool, const std::vector<std::string>& args)
      : pool_(pool), args_(args) {}
  ~PooledRun();
  PooledRun(const PooledRun&) = delete;
  PooledRun& operator=(const PooledRun&) = delete;

  enum class Next {
    done,      // Result() holds the outcome
    read,      // wait until fd() is readable (or Deadline() passes), then Advance()
    write,     // wait until fd() is writable (or Deadline() passes), then Advance()
    blocking,  // call RunBlocking() where blocking is allowed, then Advance()
  };

  // Does all that can be done now without waiting.
  Next Advance();
  int fd() const;
  // The time limit of the exchange under way (each of "pwd" and the
  // command has the child's command timeout).
  Clock::time_point Deadline() const { return deadline_; }
  // The time limit passed while waiting: kills the child, so that the next
  // Advance() ends the exchange with the kill's error.
  void Expire();
  // The blocking step: a fresh child and the command run on it, or the
  // close of a child the pool does not keep.
  void RunBlocking();

  // The command's output lines joined with nothing between them, or the
  // error of the pooled call. Valid once Advance() returned done.
  Result<std::string>& Outcome() { return result_; }

 private:
  enum class State { start, check, command, fresh, replace, closing, done };
  void startExchange();
  Next giveBack();

  RemoteControlPool& pool_;
  const std::vector<std::string>& args_;
  State state_ = State::start;
  std::unique_ptr<RemoteControl> rc_;
  RemoteControl::Step waiting_ = RemoteControl::Step::done;
  Clock::time_point deadline_ = Clock::time_point::max();
  Result<std::string> result_;
};

}  // namespace tarvex::rrdtool
