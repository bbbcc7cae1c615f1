// One child's life on a loop, from its start to its reaping: the program is
// started from a worker with its standard input on the null device; its
// standard output is read by the caller as it comes (line by line or
// whole); its standard error is kept on the side, bounded; a time limit (a
// Deadline of the loop) kills it; its exit is awaited through the pidfd and
// it is reaped. Every wait is a coroutine on the run's loop (core/loop.hpp);
// blocking callers drive the same coroutines on a PollLoop. A run is used
// from its loop's thread only. Destroyed before finish(), a run kills and
// reaps the child it started at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

namespace tarvex::process {

// What a run starts.
struct Launch {
  std::vector<std::string> Argv;  // as SpawnOptions::Argv
  // Standard output: a pipe that the caller reads (line() or readAll()),
  // else the null device.
  bool ReadOutput = true;
  // Standard error: a pipe drained on the side into errorText(), else the
  // null device.
  bool KeepErrors = false;
  // The capacity asked for the output pipe, best effort (refused, the pipe
  // keeps its default and is only drained in more steps); 0 asks nothing.
  int OutputPipeSize = 0;
};

// The text of a read that interrupt() ended.
inline constexpr std::string_view kReadInterrupted = "read interrupted: process killed";

class ChildRun final {
 public:
  // Of standard error, the first and the last kErrorsKept bytes are kept.
  static constexpr size_t kErrorsKept = 32768;

  // A run of what on loop; nothing is made until open().
  ChildRun(Loop& loop, Launch what);
  // A run over a child that its owner started and keeps (it must outlive
  // the run, and its streams stay the owner's): killAfter(), kill() and
  // finish() apply.
  ChildRun(Loop& loop, Child& child);
  ~ChildRun();
  ChildRun(const ChildRun&) = delete;
  ChildRun& operator=(const ChildRun&) = delete;

  // Makes the pipes of the streams asked for (the server's ends
  // non-blocking). Errors: the failure of the pipe ("pipe: ..."); what was
  // made is closed with the run.
  Result<> open();
  // After open(): starts the program from a worker of the loop (posix_spawn
  // returns once the program has been executed), closes the run's copies of
  // the child's ends, and starts draining standard error. Errors: the null
  // device's failure, or the start failure naming the program ("unable to
  // start /no/such/sh: No such file or directory"); nothing then runs.
  Task<Result<>> start();

  // Arms the run's time limit, limit from now: a Deadline of the loop whose
  // action is kill(). May come before start().
  void killAfter(std::chrono::nanoseconds limit);
  // Sends SIGKILL to the child, now or, not started yet, as soon as it has
  // started; never once it has been reaped. Its streams are still read to
  // their end (a process that it started may keep them open). On the
  // loop's thread; a Deadline's action may call it.
  void kill();
  // kill(), and reading ends: a read under way and every later one fail
  // with kReadInterrupted, and standard error is no longer drained. On the
  // loop's thread; a Deadline's action may call it.
  void interrupt();

  // The next line of standard output, cut as LineReader cuts it and valid
  // until the next read; std::nullopt at the end of the stream. Errors: the
  // read failure ("read: ...", "line too long"), kReadInterrupted, or the
  // loop's registration failure.
  Task<Result<std::optional<std::string_view>>> line();
  // All of standard output up to its end, appended to out. Errors as for
  // line(). A run reads its output with line() or with readAll(), not both.
  Task<Result<>> readAll(Body& out);

  // Waits until standard error (when kept) has reached its end and the
  // child has exited, and reaps it. The outcome: the first read failure of
  // the run (kReadInterrupted is none), else how the child ended, else the
  // failure of the wait. Called again, the first outcome.
  Task<Result<ExitStatus>> finish();
  // Asks the child to end (SIGTERM) unless it has been reaped, then
  // finish().
  Task<Result<ExitStatus>> stop();

  // Whether the child wrote anything on its kept standard error.
  bool wroteErrors() const { return errors_.total() != 0; }
  // Standard error as kept: all of it up to 2 * kErrorsKept bytes, else its
  // first and last kErrorsKept bytes with "\n... omitting N bytes ...\n"
  // between them.
  std::string errorText() const { return errors_.text(); }

 private:
  // Standard error kept to its first and last kErrorsKept bytes.
  class KeptText {
   public:
    void add(const char* p, size_t n);
    uint64_t total() const { return total_; }
    std::string text() const;

   private:
    std::string head_;
    std::string tail_;  // holds at most 2 * kErrorsKept; its last kErrorsKept count
    uint64_t total_ = 0;
  };

  // The watch of standard output, registered at its first read.
  Result<Watch*> output();
  // Standard error into errors_ until its end; a read failure is the run's
  // and kills the child (the end would not come otherwise).
  Task<> drainErrors();
  // Records e as the run's failure unless one came first; returns it.
  std::unexpected<Error> failed(Error e);

  Loop& loop_;
  Launch what_;
  // The pipes: the server's read ends and the child's write ends (closed
  // once it has started), declared so that a write end closes before its
  // read end.
  Fd outRead_, outWrite_, errRead_, errWrite_;
  Child owned_;   // the child this run started
  Child* child_;  // owned_, or the one borrowed
  bool opened_ = false;
  bool started_ = false;
  bool killed_ = false;  // kill() was asked
  bool interrupted_ = false;
  std::optional<LineReader> lines_;  // over outRead_, made by the first line()
  KeptText errors_;
  std::string errChunk_;  // standard error arrives here before errors_ keeps it
  std::string outChunk_;  // standard output, for readAll(), before out takes it
  std::optional<Error> failure_;
  std::optional<Result<ExitStatus>> finished_;
  Task<> drain_;  // drainErrors(), while standard error is kept
  // Declared after the descriptors, so they end before those close.
  std::unique_ptr<Watch> outWatch_, errWatch_;
  std::unique_ptr<Deadline> limit_;
};

}  // namespace tarvex::process
