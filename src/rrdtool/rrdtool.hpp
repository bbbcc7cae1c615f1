// rrdtool process control: long-lived rrdtool children in remote-control mode
// (one command per line on standard input, output lines and one end line
// back), a pool of such children, and one-shot runs through the shell.
// Components take plain option records and read no global configuration.
// Thread-safety is stated per type; every child started here is reaped by
// whoever owns it, and timers never close a descriptor: a time limit kills
// the child through its pidfd and wakes the owner, who alone closes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "process/line_reader.hpp"
#include "process/process.hpp"

namespace tarvex::rrdtool {

class RemoteControlPool;

// A cancellation signal that is raised once and stays raised. Thread-safe.
// Children bind to it with onRaise(); raising it runs every bound action (for
// a child: SIGKILL unless already reaped). Shared by its users.
class CancelSignal final {
 public:
  // A signal that is raised only by raise().
  static std::shared_ptr<CancelSignal> make();
  // A signal that is also raised when parent is raised (parent may be null).
  static std::shared_ptr<CancelSignal> derive(const std::shared_ptr<CancelSignal>& parent);

  ~CancelSignal();
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  // Raises the signal and runs the bound actions (once each). Idempotent.
  void raise();
  bool raised() const { return raised_.load(std::memory_order_acquire); }

  // Unbinds on destruction; once the destructor returns the action is not
  // running and never will. Move-only.
  class Registration final {
   public:
    Registration() = default;
    ~Registration() { reset(); }
    Registration(Registration&& o) noexcept;
    Registration& operator=(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    void reset();

   private:
    friend class CancelSignal;
    Registration(std::weak_ptr<CancelSignal> sig, uint64_t id) : sig_(std::move(sig)), id_(id) {}
    std::weak_ptr<CancelSignal> sig_;
    uint64_t id_ = 0;
  };

  // Binds fn: it runs once when the signal is raised, or at once on this
  // thread if it already was. fn runs under the signal's lock: it must only
  // signal and wake, never block, and never touch this signal.
  static Registration onRaise(const std::shared_ptr<CancelSignal>& sig, std::function<void()> fn);

 private:
  CancelSignal() = default;
  void remove(uint64_t id);

  std::atomic<bool> raised_{false};
  std::mutex mu_;  // guards actions_, nextId_; held while actions run
  std::unordered_map<uint64_t, std::function<void()>> actions_;
  uint64_t nextId_ = 1;
  Registration parentLink_;  // raises this signal when the parent is raised
};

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
  // instead of dying at its next command.
  bool IgnoreSigpipe = false;
};

// One rrdtool child in remote-control mode and the server's ends of its two
// pipes. Owned by one user at a time; only Kill() may be called from another
// thread (its own timers and the cancellation signal do so). Nothing records
// health: a killed child or a failed reader fails every later command.
// Destroying it without Close() kills and reaps the child.
class RemoteControl final {
 public:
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
  std::chrono::nanoseconds commandTimeout() const { return commandTimeout_; }

  // Public: the owner sets or clears it between commands. The view is valid
  // only during the call.
  std::function<void(std::string_view)> OnStdout;

 private:
  friend Result<std::unique_ptr<RemoteControl>> StartRemoteControl(std::shared_ptr<CancelSignal>,
                                                                   RemoteControlOptions);
  RemoteControl() = default;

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
  std::optional<Result<>> closed_;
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
  // Close()s the pool.
  ~RemoteControlPool();
  RemoteControlPool(const RemoteControlPool&) = delete;
  RemoteControlPool& operator=(const RemoteControlPool&) = delete;

  // A ready child: the longest-idle one after it passed a "pwd" check (on
  // failure it is closed and a fresh child is started instead; no other idle
  // child is tried), or a freshly started one when none is idle, unchecked.
  // "rrd tool pool closed" after Close().
  Result<std::unique_ptr<RemoteControl>> Get();

  // Takes a child back, healthy or not: appended as the newest idle child,
  // or closed when MaxSize are idle or the pool is closed. Null is ignored.
  void Recycle(std::unique_ptr<RemoteControl> rc);

  // Raises the pool's signal (killing every child bound to it, handed out or
  // idle), stops the attrition worker, and closes the idle children. Later
  // Get calls fail; later Recycle calls close the child. Idempotent.
  void Close();

  const PoolOptions& options() const { return opts_; }
  // The number of idle children now.
  size_t idleCount();

 private:
  friend std::unique_ptr<RemoteControlPool> NewPool(std::shared_ptr<CancelSignal>, PoolOptions);
  RemoteControlPool() = default;

  Result<std::unique_ptr<RemoteControl>> startChild();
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

// A pool whose signal is derived from ctx (may be null), with the defaults
// applied; starts the attrition worker and no child.
std::unique_ptr<RemoteControlPool> NewPool(std::shared_ptr<CancelSignal> ctx, PoolOptions opts);

// The pooled call: takes a child with Get (so a reused child answers "pwd"
// first), runs one command on it and returns its output lines joined with
// nothing between them. The child is recycled on every way out, after a
// failed command as after a successful one; a command is never sent twice.
Result<std::string> RunOnPool(RemoteControlPool& pool, const std::vector<std::string>& args);

struct RunOptions {
  std::string RRDToolCommand;           // shell text, for example "exec rrdtool"
  std::chrono::nanoseconds Timeout{0};  // must be positive
  std::string Shell;                    // the shell program, for example "/bin/sh"
};

// The POSIX-shell single-quoted form of one word: "''" for an empty word,
// the word unchanged when made only of ASCII letters, digits and _@%+=:,./-,
// else the word in single quotes with each ' written as '"'"'.
std::string shellQuote(std::string_view word);

// rrdtoolCommand, then for each argument a space and its shellQuote form.
std::string shellCommandString(std::string_view rrdtoolCommand,
                               const std::vector<std::string>& args);

// Runs Shell -c shellCommandString(RRDToolCommand, args) once, with standard
// input the null device, draining standard output (whole) and standard error
// (bounded: first and last 32768 bytes, with "\n... omitting N bytes ...\n"
// between) together, killing the child when Timeout passes, and always
// reaping it. Exit status 0: the output. Otherwise an error: the retained
// standard error text, or when there was none the exit text ("exit status
// 1", "signal: killed"). A start failure names the program. Timeout <= 0
// fails at once with "rrdtool timeout is not positive", starting nothing.
// Thread-safe: each call owns its child.
Result<std::string> RunRRDToolCommand(const RunOptions& opts, const std::vector<std::string>& args);

}  // namespace tarvex::rrdtool
