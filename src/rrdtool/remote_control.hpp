// One long-lived rrdtool child in remote-control mode (one command per line
// on standard input, output lines and one end line back) and the line that
// the server writes for a command. Timers never close a descriptor: a time
// limit kills the child through its pidfd and wakes the owner, who alone
// closes.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/os.hpp"
#include "process/line_reader.hpp"
#include "process/process.hpp"
#include "rrdtool/cancel.hpp"

namespace tarvex::rrdtool {

struct RemoteControlOptions {
  // Time limit of one command and of the wait in Close(); 0 means 1800 s.
  // A negative value is refused by StartRemoteControl.
  std::chrono::nanoseconds CommandTimeout{0};
  // The child's standard error: a borrowed descriptor that must stay open
  // while children are started, or -1 for the null device.
  int Stderr = -1;
  // The output callback that a new RemoteControl starts with.
  std::function<void(std::string_view)> OnStdout;
  // Program and arguments; empty means {"rrdtool", "-"}.
  std::vector<std::string> LaunchCommand;
  // Start children with SIGPIPE ignored, so that an rrdtool whose rrdcached
  // connection broke (the daemon restarted) gets EPIPE and reconnects
  // instead of dying at its next command. Takes effect while the server
  // ignores SIGPIPE itself (see process::SpawnSpec).
  bool IgnoreSigpipe = false;
};

// One rrdtool child in remote-control mode and the server's ends of its two
// pipes. Owned by one user at a time; only Kill() may be called from another
// thread (its own timers and the cancellation signal do so). Nothing records
// health: a killed child or a failed reader fails every later command.
// Destroying it without Close() kills and reaps the child.
class RemoteControl final {
 public:
  // Takes over a started child and the server's ends of its pipes (inp
  // non-blocking, wake polled beside both) and binds the child to ctx (may
  // be null; killed at once when ctx was raised already). Made by
  // StartRemoteControl.
  RemoteControl(const std::shared_ptr<CancelSignal>& ctx, std::chrono::nanoseconds commandTimeout,
                Fd inp, Fd outp, std::unique_ptr<process::Wake> wake, process::Child cmd,
                std::function<void(std::string_view)> onStdout);
  ~RemoteControl();
  RemoteControl(const RemoteControl&) = delete;
  RemoteControl& operator=(const RemoteControl&) = delete;

  // Sends one command line and reads its reply under the time limit. Lines
  // other than the end line go to OnStdout (when set). Errors: the quoting
  // refusal (nothing sent, still usable); the write failure; the whole
  // "ERROR: ..." line (still usable); "unexpected end of command output";
  // "unable to read rrdtool command output: %s" (the last three unusable).
  Result<> RunCommand(const std::vector<std::string>& args);

  // Runs the command "pwd" as RunCommand({"pwd"}) does with no OnStdout
  // (same line, same time limit, output dropped), without formatting or a
  // callback: the check of a reused child. Errors as for RunCommand.
  Result<> CheckHealth();

  // The same exchanges without blocking, for an owner that waits for
  // readiness itself (an event loop) and keeps the time limit itself,
  // calling Kill() when it passes. Begin one exchange, then call Advance()
  // until it returns Step::done; after Step::read wait until readFd() is
  // readable, after Step::write until writeFd() is writable. The lines sent
  // and the errors are those of RunCommand and CheckHealth.
  enum class Step { done, read, write };
  // The command exchange of RunCommand: output lines are appended to *out
  // (null: dropped), nothing between them. The quoting refusal fails at
  // once, with nothing sent.
  Result<> BeginCommand(const std::vector<std::string>& args, std::string* out);
  // The "pwd" exchange of CheckHealth.
  void BeginHealthCheck();
  // Writes and reads what the pipes take and hold now.
  Step Advance();
  // The outcome of the exchange that Advance() ended.
  const Result<>& Outcome() const { return outcome_; }
  int readFd() const { return outp_.get(); }
  int writeFd() const { return inp_.get(); }

  // Kills the child at once: SIGKILL through the pidfd (never after it was
  // reaped) and a wake of any read or write blocked on it. Closes nothing.
  // Any thread; always succeeds.
  Result<> Kill();

  // Closes the pipes (the child sees end-of-stream), waits for the child at
  // most the time limit before killing it, and reaps it. Returns an error
  // with the exit text ("exit status 1", "signal: killed") unless the child
  // exited with status 0. Called once; later calls return the first outcome.
  Result<> Close();

  pid_t pid() const { return cmd_.pid(); }

  // Asks the system to run the child on the CPU that the calling thread runs
  // on now; nothing when an earlier call put it there. The child and the
  // thread that drives it take turns, so they never compete for that CPU,
  // and each command and each reply wake the other side: on one CPU that
  // costs a fraction of a wake-up across CPUs. Only once the child has
  // answered a command (so that its launch command has done its part), and
  // never when its CPUs are not the ones this server gave it: a launch
  // command may choose them. Best effort: a refusal leaves the child where
  // it may run, for good. The owner calls it while the child is not yet
  // reaped.
  void FollowCaller();
  std::chrono::nanoseconds commandTimeout() const { return commandTimeout_; }

  // Public: the owner sets or clears it between commands. The view is valid
  // only during the call.
  std::function<void(std::string_view)> OnStdout;

 private:
  // Reads lines up to an end line; output lines go to *sink when sink is
  // not null and *sink is set.
  Result<> readReply(const std::function<void(std::string_view)>* sink);

  std::chrono::nanoseconds commandTimeout_{0};
  Fd inp_;   // write end of the child's standard input, non-blocking
  Fd outp_;  // read end of the child's standard output
  std::unique_ptr<process::Wake> wake_;
  std::unique_ptr<process::LineReader> scanner_;  // over outp_, polls wake_
  process::Child cmd_;
  std::string argBuf_;  // cleared, not freed, between commands
  // The exchange that Advance() drives.
  std::string_view line_;       // what is written; argBuf_ or the pwd line
  size_t written_ = 0;          // bytes of line_ written
  std::string* out_ = nullptr;  // where output lines go; null: dropped
  bool resendAllowed_ = false;  // a command may go once more (see RunCommand)
  Result<> outcome_;
  std::optional<Result<>> closed_;
  // FollowCaller(): the CPUs the child started with, the one CPU it last
  // gave the child (-1: none), and whether it may still move it.
  cpu_set_t started_{};
  int cpu_ = -1;
  bool mayFollow_ = false;
  bool answered_ = false;             // an end line was read
  CancelSignal::Registration bound_;  // destroyed first: no kill after cmd_ goes
};

// Starts one child bound to ctx (may be null): once ctx is raised the child
// is sent SIGKILL unless it has been reaped. Sends no command. Errors: pipe
// or start failures with every descriptor made so far closed, and
// "rrdtool command timeout is negative" without starting anything.
Result<std::unique_ptr<RemoteControl>> StartRemoteControl(std::shared_ptr<CancelSignal> ctx,
                                                          RemoteControlOptions opts);

// Writes one remote-control command line into buf (cleared first): the
// arguments separated by single spaces, one holding a space between single
// quotes, then a line feed. An argument with a line feed, a NUL byte, '"' or
// '\'' fails with "unable to quote %q for rrdtool remote control".
Result<> rrdtoolFmtArgs(std::string& buf, const std::vector<std::string>& args);

}  // namespace tarvex::rrdtool
