// One child's life, from its start to its reaping, and the only owner of a
// child process: the program is started from a worker; its standard input
// is a pipe that the caller writes, or the null device; its standard output
// is read by the caller as it comes (line by line or whole); its standard
// error is kept on the side, bounded, or goes to the null device; a time
// limit (a Deadline of the loop) kills it or interrupts it; its exit is
// awaited through the pidfd and it is reaped. Every wait is a coroutine on
// the run's loop (core/loop.hpp); blocking callers drive the same coroutines
// on a PollLoop. A run is used from its loop's thread only, and may move to
// another loop between two waits (a pooled child handed to a request).
// Destroyed before finish(), a run kills and reaps the child it started at
// once.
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
  // Standard input: a pipe that the caller writes (write(), closeStreams()),
  // else the null device.
  bool WriteInput = false;
  // Standard output: a pipe that the caller reads (line() or readAll()),
  // else the null device.
  bool ReadOutput = true;
  // Standard error: a pipe drained on the side into errorText(), else the
  // null device.
  bool KeepErrors = false;
  // The capacity asked for the output pipe, best effort (refused, the pipe
  // keeps its default and is only drained in more steps); 0 asks nothing.
  int OutputPipeSize = 0;
  bool IgnoreSigpipe = false;  // as SpawnOptions::IgnoreSigpipe
};

// The text of a read that interrupt() ended.
inline constexpr std::string_view kReadInterrupted = "read interrupted: process killed";

class ChildRun final {
 public:
  // Of standard error, the first and the last kErrorsKept bytes are kept.
  static constexpr size_t kErrorsKept = 32768;

  // A run of what on loop; nothing is made until open().
  ChildRun(Loop& loop, Launch what);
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

  // Moves the run to loop, no wait being under way (nor standard error
  // drained): its output is watched there from now on, taken back at no
  // cost when loop is the one that park() left it with, and its time limit
  // is one of loop's, disarmed. Errors: the loop's registration failure.
  Result<> moveTo(Loop& loop);
  // No wait being under way: the output's registration is left with the
  // loop, where it can keep it, for a later moveTo() from the same loop;
  // moveTo() from another loop, closeStreams() and the destructor end it
  // (from any thread). The run is then on no loop until moveTo().
  void park();

  // Arms the run's time limit, limit from now: a Deadline of the loop whose
  // action is kill(), or with interruptAfter() interrupt(). May come before
  // start(). disarm() disarms it.
  void killAfter(std::chrono::nanoseconds limit);
  void interruptAfter(std::chrono::nanoseconds limit);
  void disarm();
  // Sends SIGKILL to the child, now or, not started yet, as soon as it has
  // started; never once it has been reaped. Its streams are still read to
  // their end (a process that it started may keep them open). On the
  // loop's thread; a Deadline's action may call it.
  void kill();
  // kill(), and reading ends: a read under way and every later one fail
  // with kReadInterrupted, a write under way ends, and standard error is no
  // longer drained. On the loop's thread; a Deadline's action may call it.
  void interrupt();
  // Whether kill() was asked (by the owner or the limit).
  bool killed() const { return killed_; }

  // Writes all of bytes to standard input, waiting while the pipe is full.
  // Errors: "write aborted: process killed" once killed, the write failure
  // ("write: Broken pipe"), or the loop's registration failure.
  Task<Result<>> write(std::string_view bytes);

  // The next line of standard output, cut as LineReader cuts it and valid
  // until the next read; std::nullopt at the end of the stream. Errors: the
  // read failure ("read: ...", "line too long"), kReadInterrupted, or the
  // loop's registration failure.
  Task<Result<std::optional<std::string_view>>> line();
  // All of standard output up to its end, appended to out. Errors as for
  // line(). A run reads its output with line() (or reader()) or with
  // readAll(), not both.
  Task<Result<>> readAll(Body& out);
  // The line reader of standard output, for a caller that takes lines in
  // its own way (several at once), and more(), which waits for the output
  // and reads what came into it (a read failure, the end, or nothing when
  // interrupted). For a caller that found the reader needing bytes.
  LineReader& reader();
  Task<> more();

  // Closes the server's ends of standard input and standard output (a
  // parked run stays on no loop until moveTo()): the child sees the end of
  // its input, and its later writes fail.
  void closeStreams();

  // Waits until standard error (when kept) has reached its end and the
  // child has exited, and reaps it. The outcome: the first read failure of
  // the run (kReadInterrupted is none), else how the child ended, else the
  // failure of the wait. Called again, the first outcome.
  Task<Result<ExitStatus>> finish();
  // Asks the child to end (SIGTERM) unless it has been reaped, then
  // finish().
  Task<Result<ExitStatus>> stop();

  pid_t pid() const { return child_.pid(); }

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

  Loop* loop_;  // null while parked
  Launch what_;
  // The pipes: the server's ends and the child's (closed once it has
  // started), declared so that a write end closes before its read end.
  Fd inRead_, inWrite_, outRead_, outWrite_, errRead_, errWrite_;
  Child child_;
  bool opened_ = false;
  bool started_ = false;
  bool killed_ = false;  // kill() was asked
  bool interrupted_ = false;
  bool limitInterrupts_ = false;     // the limit's action is interrupt()
  std::optional<LineReader> lines_;  // over outRead_, made by the first line()
  KeptText errors_;
  std::string errChunk_;  // standard error arrives here before errors_ keeps it
  std::string outChunk_;  // standard output, for readAll(), before out takes it
  std::optional<Error> failure_;
  std::optional<Result<ExitStatus>> finished_;
  Task<> drain_;  // drainErrors(), while standard error is kept
  // Declared after the descriptors, so they end before those close.
  std::unique_ptr<Watch> inWatch_, outWatch_, errWatch_;
  std::unique_ptr<RetainedWatch> kept_;  // the output's registration, while parked
  std::unique_ptr<Deadline> limit_;
};

}  // namespace tarvex::process
