// Running other programs from tests: to their end with both outputs
// captured (runProgram), or in the background with their outputs in files
// (ChildProcess). Children start with default signal dispositions and an
// empty signal mask; the test process ignores SIGPIPE, so writing to a child
// that has gone away is an error, not the end of the test. Every child is
// reaped by whoever started it. Meant for one thread per object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::testsupport {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// The outcome of a program run to its end by runProgram.
struct RunResult {
  std::string startError;        // non-empty when the program could not be started
  int exitStatus = -1;           // the exit code; -1 when it ended by a signal
  int signal = 0;                // the signal that ended it, 0 when it exited
  bool timedOut = false;         // killed by runProgram at its time limit
  std::string out;               // standard output, complete
  std::string err;               // standard error, complete
  std::string describe() const;  // for failure messages
};

struct RunOptions {
  std::string input;        // written to standard input, which is then closed
  std::string cwd;          // working directory; empty: the test's own
  Millis timeout = 60s;     // SIGKILL after this
  bool searchPath = false;  // look argv[0] up along PATH
};

// Runs argv[0] with the arguments argv (argv[0] is passed on as typed) and
// collects both output streams until it ends.
RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

// A child process whose standard output and standard error go to files; stdin
// is the null device. The destructor sends SIGTERM, SIGKILL after 3 s, and
// reaps the child.
class ChildProcess final {
 public:
  ChildProcess(const std::vector<std::string>& argv, std::string stdoutPath, std::string stderrPath,
               const std::string& cwd = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  const std::string& startError() const { return startError_; }
  pid_t pid() const { return pid_; }

  // False once the child has ended (it is then reaped).
  bool alive();
  // Waits up to timeout for the child to end; true when it has ended.
  bool waitExit(Millis timeout);
  int exitStatus() const { return exitStatus_; }  // -1 unless it exited
  int termSignal() const { return termSignal_; }  // 0 unless a signal ended it
  // SIGTERM, SIGKILL after 3 s, reap. Idempotent.
  void stop();

  std::string stdoutText() const;
  std::string stderrText() const;
  // Waits until some line of standard error contains needle; returns that
  // line. Gives up at the timeout or, after a final look, when the child ends.
  std::optional<std::string> waitForStderrLine(std::string_view needle, Millis timeout);

 private:
  void reaped(int status);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int exitStatus_ = -1;
  int termSignal_ = 0;
  std::string startError_;
  std::string stdoutPath_;
  std::string stderrPath_;
};

// Ignores SIGPIPE in the test process (once; the children started here get
// the default back). Called by everything here that starts a child or writes
// to a peer.
void ignoreSigpipeOnce();

// "exit status N" or "killed by signal N", for failure messages.
std::string describeWaitStatus(int exitStatus, int signal);

// Runs argv (looked up along PATH) to its end and returns its standard
// output; a start failure or an exit status other than 0 fails the test.
std::string outputOf(const std::vector<std::string>& argv);

}  // namespace tarvex::testsupport
