// One long-lived rrdtool child in remote-control mode (one command per line
// on standard input, output lines and one end line back) and the line that
// the server writes for a command. A time limit never closes a descriptor:
// it kills the child through its pidfd and ends the owner's wait; the owner
// alone closes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/body.hpp"
#include "core/error.hpp"
#include "core/loop.hpp"
#include "core/os.hpp"
#include "core/task.hpp"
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
  // ignores SIGPIPE itself (see process::SpawnOptions).
  bool IgnoreSigpipe = false;
};

// Where the lines of a collected reply ended: the offset in the output
// behind each line, for the lines up to and including the first one equal
// to `through` (every line when none is). Only those lines are collected
// one by one; the rest are joined as fast as without.
struct LineEnds {
  std::string_view through;
  std::vector<size_t> at;
  bool reached = false;  // the line `through` came
};

// One rrdtool child in remote-control mode and the server's ends of its two
// pipes. Owned by one user at a time; only Kill() may be called from another
// thread (the cancellation signal does so). Nothing records health: a killed
// child or a failed reader fails every later command. Destroying it without
// Close() kills and reaps the child.
//
// Every exchange (one command line out, its reply back) is one coroutine on
// an event loop that the owner attaches the child to for as long as it holds
// it: the child's output is registered with that loop once, and each
// exchange arms the one time limit there. RunCommand is the same exchange on
// a PollLoop of the calling thread.
class RemoteControl final {
 public:
  // Takes over a started child and the server's ends of its pipes (both
  // non-blocking) and binds the child to ctx (may be null; killed at once
  // when ctx was raised already). Made by StartRemoteControl.
  RemoteControl(const std::shared_ptr<CancelSignal>& ctx, std::chrono::nanoseconds commandTimeout,
                Fd inp, Fd outp, process::Child cmd,
                std::function<void(std::string_view)> onStdout);
  ~RemoteControl();
  RemoteControl(const RemoteControl&) = delete;
  RemoteControl& operator=(const RemoteControl&) = delete;

  // Attaches the child to loop until Detach(): its output is watched there
  // and its time limits run there. Errors: the loop's registration failure
  // (nothing attached). Attaching again first detaches.
  Result<> Attach(Loop& loop);
  // Undoes Attach(); nothing when not attached. Close() and the destructor
  // detach too.
  void Detach();
  // Detach(), on the attached loop's thread, with the output left
  // registered with that loop where it can keep it: the next Attach() from
  // the same loop then costs no registration. Attach() from another loop,
  // Close() and the destructor end what is kept (from any thread).
  void Park();

  // On the attached loop: sends one command line and reads its reply under
  // the time limit. Output lines other than the end line are appended to
  // *out, nothing between them (read into it as they come), or with out
  // null go to OnStdout (when set). With ends, also where they ended.
  // Errors: the quoting refusal (nothing sent, still usable); the write
  // failure; the whole "ERROR: ..." line (still usable); "unexpected end of
  // command output"; "unable to read rrdtool command output: %s" (the last
  // three unusable).
  Task<Result<>> Command(const std::vector<std::string>& args, Body* out, LineEnds* ends = nullptr);
  // On the attached loop: the command "pwd" as Command({"pwd"}) sends it
  // (same line, same time limit), its output dropped: the check of a reused
  // child. Errors as for Command.
  Task<Result<>> HealthCheck();

  // Command(args, nullptr) on a PollLoop of the calling thread, which it
  // blocks; the child must not be attached elsewhere meanwhile.
  Result<> RunCommand(const std::vector<std::string>& args);

  // Kills the child at once: SIGKILL through the pidfd (never after it was
  // reaped). From then on every exchange fails, whatever the child wrote
  // before. Closes nothing. Any thread; always succeeds.
  Result<> Kill();

  // On the attached loop's thread: Kill(), and the wait of an exchange
  // under way ends at once (the exchange then reports the kill).
  void Interrupt();

  // Closes the pipes (the child sees end-of-stream), waits for the child at
  // most the time limit before killing it, and reaps it. Returns an error
  // with the exit text ("exit status 1", "signal: killed") unless the child
  // exited with status 0. Called once; later calls return the first
  // outcome. Close() blocks the calling thread; CloseOn waits on loop.
  Result<> Close();
  Task<Result<>> CloseOn(Loop& loop);

  pid_t pid() const { return cmd_.pid(); }
  // The time limit of one exchange and of the wait in Close().
  std::chrono::nanoseconds commandTimeout() const { return commandTimeout_; }

  // Public: the owner sets or clears it between commands. The view is valid
  // only during the call.
  std::function<void(std::string_view)> OnStdout;

 private:
  // Where the output lines of an exchange go.
  enum class Sink { drop, append, callback };
  // One exchange on the attached loop, under the time limit: writes line,
  // reads the reply's lines up to its end line, and returns the verdict.
  // With resendAllowed, a line that failed because rrdtool's rrdcached
  // connection broke goes once more.
  Task<Result<>> exchange(std::string_view line, Sink sink, Body* out, LineEnds* ends,
                          bool resendAllowed);
  Task<Result<>> writeLine(std::string_view line);
  Task<Result<>> readReply(Sink sink, Body* out, LineEnds* ends);
  bool killed() const { return killed_.load(std::memory_order_acquire); }
  // Close's and CloseOn's first step: the pipes closed, the child detached.
  void closePipes();
  // Their wait, once the pipes are closed: for the exit, the child killed
  // at the limit, then reaped; the outcome is kept for later calls.
  Task<Result<>> waitForExit(Loop& loop);

  std::chrono::nanoseconds commandTimeout_{0};
  Fd inp_;   // write end of the child's standard input, non-blocking
  Fd outp_;  // read end of the child's standard output, non-blocking
  std::unique_ptr<process::LineReader> scanner_;  // over outp_
  process::Child cmd_;
  std::string argBuf_;               // cleared, not freed, between commands
  size_t lastOutput_ = 0;            // bytes the last collected command gave
  std::atomic<bool> killed_{false};  // set by Kill(), before the signal
  std::optional<Result<>> closed_;
  // While attached (declared after the pipes, so released before they
  // close): the loop, the watch of the output, the one of the input while a
  // write waits (rare: a full pipe), the wait under way and the time limit.
  Loop* loop_ = nullptr;
  std::unique_ptr<Watch> outWatch_;
  std::unique_ptr<Watch> inWatch_;
  Watch* waiting_ = nullptr;
  std::unique_ptr<Deadline> limit_;
  std::unique_ptr<RetainedWatch> kept_;  // the output's registration, while parked
  CancelSignal::Registration bound_;     // destroyed first: no kill after cmd_ goes
};

// Starts one child bound to ctx (may be null): once ctx is raised the child
// is sent SIGKILL unless it has been reaped. Sends no command. Errors: pipe
// or start failures with every descriptor made so far closed, and
// "rrdtool command timeout is negative" without starting anything.
Result<std::unique_ptr<RemoteControl>> StartRemoteControl(std::shared_ptr<CancelSignal> ctx,
                                                          RemoteControlOptions opts);

// Writes one remote-control command line into buf (cleared first): the
// arguments separated by single spaces, one holding a space between single
// quotes (and so the last one when it ends in a byte that rrdtool trims from
// the end of a line: a control byte or a byte of non-ASCII UTF-8), then a
// line feed. An argument with a line feed, a NUL byte, '"' or
// '\'' fails with "unable to quote %q for rrdtool remote control".
Result<> rrdtoolFmtArgs(std::string& buf, const std::vector<std::string>& args);

}  // namespace tarvex::rrdtool
