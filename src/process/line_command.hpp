// A shell command whose standard output is read line by line under a time
// limit: the metric listing's command. The limit runs from Arm(); at expiry
// (on the timer thread) the command is sent SIGKILL, a read waiting in
// NextLine() returns, and the held resource's kill action runs. Used by one
// thread, its owner; only the expiry comes from another.
//
// The destructor releases, on every way out and each only if it was set up:
// SIGTERM to the command and a wait for it (unless Finish() collected it),
// the pipe's write end, its read end, the held resource (its release
// action), and last the time limit.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/os.hpp"
#include "core/timer.hpp"
#include "process/line_reader.hpp"
#include "process/process.hpp"

namespace tarvex::process {

class LineCommand final {
 public:
  // Arms the time limit from now; nothing is started. Errors: the wake-up
  // event cannot be made.
  static Result<std::unique_ptr<LineCommand>> Arm(std::chrono::nanoseconds limit);
  ~LineCommand();
  LineCommand(const LineCommand&) = delete;
  LineCommand& operator=(const LineCommand&) = delete;

  // Holds a resource for the run: kill runs at expiry (timer thread: it may
  // only signal and wake), or at once when the limit has passed already;
  // release runs in the destructor after the pipe is closed and before the
  // limit is disarmed, and kill never runs once release has begun. Once.
  void Hold(std::function<void()> kill, std::function<void()> release);

  // Creates the pipe that the command will write into. Errors: the pipe's.
  Result<> OpenPipe();
  // Starts shell -c command (a shell without a slash is looked up along
  // PATH) with standard output into the pipe and standard input and error on
  // the null device, then closes the server's copy of the write end. After
  // OpenPipe(). Errors: the null device's or the start failure.
  Result<> Start(const std::string& shell, const std::string& command);

  // The next line of the command's output (see LineReader), valid until the
  // next call; std::nullopt at the end of output. After Start().
  Result<std::optional<std::string_view>> NextLine();

  // Waits for the command and reaps it. After Start().
  Result<ExitStatus> Finish();

  // Whether the time limit has passed.
  bool Expired() const { return expired_.load(); }

 private:
  LineCommand() = default;
  void expire();  // timer thread; only signals and wakes

  std::unique_ptr<Wake> wake_;  // raised at expiry
  std::atomic<bool> expired_{false};
  Child child_;  // published by started_
  std::atomic<bool> started_{false};
  bool finished_ = false;
  std::mutex heldMu_;  // guards killHeld_
  std::function<void()> killHeld_;
  std::function<void()> releaseHeld_;
  Fd readEnd_, writeEnd_;
  std::optional<LineReader> reader_;
  OneShotTimer timer_;
};

}  // namespace tarvex::process
