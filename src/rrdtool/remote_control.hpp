// One long-lived rrdtool child in remote-control mode (one command per line
// on standard input, output lines and one end line back) and the line that
// the server writes for a command. A time limit never closes a descriptor:
// it kills the child through its pidfd and ends the owner's wait; the owner
// alone closes.
#pragma once

#include <sys/types.h>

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
#include "core/task.hpp"
#include "process/child_run.hpp"

namespace tarvex::rrdtool {

struct RemoteControlOptions {
  // Time limit of one command and of the wait in Close(); 0 means 1800 s.
  // A negative value is refused by StartRemoteControl.
  std::chrono::nanoseconds CommandTimeout{0};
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

// One rrdtool child in remote-control mode: rrdtool's line protocol over a
// process::ChildRun, which owns the child, its pipes (standard error on the
// null device), its time limit and its reaping. Owned by one user at a time,
// who alone calls it. Nothing records health: a killed child or a failed
// reader fails every later command. Destroying it without Close() kills and
// reaps the child.
//
// Every exchange (one command line out, its reply back) is one coroutine on
// an event loop that the owner attaches the child to for as long as it holds
// it: the child's output is registered with that loop once, and each
// exchange arms the one time limit there; blocking callers attach it to a
// PollLoop.
class RemoteControl final {
 public:
  ~RemoteControl();
  RemoteControl(const RemoteControl&) = delete;
  RemoteControl& operator=(const RemoteControl&) = delete;

  // Attaches the child to loop until Park(): its output is watched there
  // and its time limits run there. Errors: the loop's registration failure,
  // "rrdtool remote control closed" after Close().
  Result<> Attach(Loop& loop);
  // Undoes Attach(), on the attached loop's thread, with the output left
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

  // Kills the child and its group at once (never after it was reaped).
  // From then on every exchange fails, whatever the child wrote before.
  // Closes nothing. On the owner's thread.
  void Kill();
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

  pid_t Pid() const { return run_.pid(); }
  // The time limit of one exchange and of the wait in Close().
  std::chrono::nanoseconds CommandTimeout() const { return commandTimeout_; }

  // Public: the owner sets or clears it between commands. The view is valid
  // only during the call.
  std::function<void(std::string_view)> OnStdout;

 private:
  friend Task<Result<std::unique_ptr<RemoteControl>>> StartRemoteControl(
      Loop& loop, const RemoteControlOptions& opts);
  RemoteControl(Loop& loop, process::Launch what, std::chrono::nanoseconds commandTimeout);

  // Where the output lines of an exchange go.
  enum class Sink { drop, append, callback };
  // One exchange on the attached loop, under the time limit: writes line,
  // reads the reply's lines up to its end line, and returns the verdict.
  // With resendAllowed, a line that failed because rrdtool's rrdcached
  // connection broke goes once more.
  Task<Result<>> exchange(std::string_view line, Sink sink, Body* out, LineEnds* ends,
                          bool resendAllowed);
  Task<Result<>> readReply(Sink sink, Body* out, LineEnds* ends);

  process::ChildRun run_;
  std::chrono::nanoseconds commandTimeout_{0};
  bool attached_ = false;
  std::string argBuf_;     // cleared, not freed, between commands
  size_t lastOutput_ = 0;  // bytes the last collected command gave
  std::optional<Result<>> closed_;
};

// Starts one child from a worker of loop and attaches it there. Sends no
// command. Errors: pipe or start failures with every descriptor made so far
// closed, and "rrdtool command timeout is negative" without starting
// anything.
Task<Result<std::unique_ptr<RemoteControl>>> StartRemoteControl(Loop& loop,
                                                                const RemoteControlOptions& opts);

// Writes one remote-control command line into buf (cleared first): the
// arguments separated by single spaces, one holding a space between single
// quotes (and so the last one when it ends in a byte that rrdtool trims from
// the end of a line: a control byte or a byte of non-ASCII UTF-8), then a
// line feed. An argument with a line feed, a NUL byte, '"' or
// '\'' fails with "unable to quote %q for rrdtool remote control".
Result<> rrdtoolFmtArgs(std::string& buf, const std::vector<std::string>& args);

}  // namespace tarvex::rrdtool
