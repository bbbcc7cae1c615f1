/*
 * Runs a shell command under a time limit and hands out its output line by line. The owner goes
 * through Arm, OpenPipe, Start, NextLine until the end, then Finish, while expire can cut in from
 * the timer thread once Arm has set the timer. The two threads meet through the atomics expired_
 * and started_ and the lock around killHeld_.
 */
#include "process/line_command.hpp"

#include <fcntl.h>
#include <signal.h>

#include <utility>

namespace tarvex::process {

Result<std::unique_ptr<LineCommand>> LineCommand::Arm(std::chrono::nanoseconds limit) {
  std::unique_ptr<LineCommand> run(new LineCommand);
  auto wake = Wake::create();
  if (!wake) return std::unexpected(wake.error());
  run->wake_ = std::move(*wake);
  LineCommand* raw = run.get();
  run->timer_ = OneShotTimer(TimerService::instance(), limit, [raw] { raw->expire(); });
  return run;
}

// Stores expired_ before reading started_, while Start stores started_ before reading expired_:
// whichever thread is first, at least one of them sends the SIGKILL.
void LineCommand::expire() {
  expired_.store(true);
  wake_->raise();
  if (started_.load()) (void)child_.signal(SIGKILL);
  std::lock_guard lock(heldMu_);
  if (killHeld_) killHeld_();
}

LineCommand::~LineCommand() {
  if (started_.load() && !finished_) {
    (void)child_.signal(SIGTERM);
    (void)child_.wait();
  }
  writeEnd_.reset();
  readEnd_.reset();
  if (releaseHeld_) {
    {
      // Waits out a kill action in progress; a later expiry finds none to call.
      std::lock_guard lock(heldMu_);
      killHeld_ = nullptr;
    }
    releaseHeld_();
  }
  timer_.cancel();
}

void LineCommand::Hold(std::function<void()> kill, std::function<void()> release) {
  releaseHeld_ = std::move(release);
  {
    std::lock_guard lock(heldMu_);
    killHeld_ = std::move(kill);
  }
  if (expired_.load()) {
    std::lock_guard lock(heldMu_);
    killHeld_();
  }
}

Result<> LineCommand::OpenPipe() {
  auto pipe = makePipe();
  if (!pipe) return std::unexpected(pipe.error());
  readEnd_ = std::move(pipe->first);
  writeEnd_ = std::move(pipe->second);
  return {};
}

Result<> LineCommand::Start(const std::string& shell, const std::string& command) {
  auto nullIn = openNullDevice(O_RDONLY);
  if (!nullIn) return std::unexpected(nullIn.error());
  auto nullOut = openNullDevice(O_WRONLY);
  if (!nullOut) return std::unexpected(nullOut.error());
  SpawnSpec spec;
  spec.argv = {shell, "-c", command};
  spec.stdinFd = nullIn->get();
  spec.stdoutFd = writeEnd_.get();
  spec.stderrFd = nullOut->get();
  auto child = spawnProcess(spec);
  if (!child) return std::unexpected(child.error());
  child_ = std::move(*child);
  started_.store(true);
  if (expired_.load()) (void)child_.signal(SIGKILL);
  // While this copy stays open, the reader cannot see the end of output.
  writeEnd_.reset();
  reader_.emplace(readEnd_.get(), wake_.get());
  return {};
}

Result<std::optional<std::string_view>> LineCommand::NextLine() { return reader_->next(); }

Result<ExitStatus> LineCommand::Finish() {
  auto status = child_.wait();
  // Set even when the wait fails, so the destructor neither signals nor waits again.
  finished_ = true;
  return status;
}

}  // namespace tarvex::process
