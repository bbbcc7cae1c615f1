// The server under test: the built tarvex binary started on a free loopback
// port with a temporary configuration, its log, and requests to it. Every
// server is stopped by its pid and reaped when its object goes. Meant for one
// test thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/http_client.hpp"
#include "support/files.hpp"
#include "support/programs.hpp"

namespace tarvex::e2e {

using testsupport::ChildProcess;
using testsupport::TempDir;

// Path of the server binary under test (environment variable TARVEX_BINARY).
// An unset variable fails the current test and yields "".
std::string serverBinary();

struct ServerOptions {
  // TOML text of the configuration file. "@PORT@" anywhere in it becomes the
  // chosen port; when it does not occur, the line
  // listen_address = "127.0.0.1:<port>" is put in front of the text.
  std::string config;
  // Arguments after the program name; an element "@CONFIG@" becomes the
  // configuration file's path (also inside "-config=@CONFIG@"). Empty means
  // {"-config", "@CONFIG@"}.
  std::vector<std::string> args;
  Millis startTimeout = 30s;
};

// The server under test. The constructor picks a free port, writes the
// configuration into the directory, starts the binary with standard error in
// a file, and waits until the process listens on the port (seen from /proc,
// so no connection is made: the first connection a test opens is the server's
// connection number 1) or ends. When the port was taken in the meantime the
// start is retried with another port. The destructor stops the server by its
// pid and fails the test if the server had died on its own.
class ServerProcess final {
 public:
  ServerProcess(const TempDir& dir, ServerOptions options);
  ServerProcess(const TempDir& dir, std::string config = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool started() const { return started_; }
  // Why the server did not start: exit status and standard error.
  std::string startFailure() const { return failure_; }
  int port() const { return port_; }
  std::string address() const;  // "127.0.0.1:<port>"
  const std::string& configPath() const { return configPath_; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }

  bool alive() { return child_ && child_->alive(); }
  bool waitExit(Millis timeout) { return child_ && child_->waitExit(timeout); }
  int exitStatus() const { return child_ ? child_->exitStatus() : -1; }
  // Stops the server now; the destructor then has nothing left to check.
  void stop();

  std::string log() const;  // standard error so far
  std::vector<std::string> logLines() const;
  std::string stdoutText() const;
  // Waits until a log line containing needle appears and returns it. Request
  // log lines are written just before the response is sent, so they are
  // normally there already when the response has been read.
  std::optional<std::string> waitForLogLine(std::string_view needle, Millis timeout = 10s);
  // Log lines containing needle.
  std::vector<std::string> logLinesWith(std::string_view needle) const;

  RawConnection connect() const { return RawConnection(port_); }
  // One request on a fresh connection (see buildRequest); reads one response
  // (without a body for HEAD) and closes. On failure the test fails and the
  // returned response has status 0.
  HttpResponse request(std::string_view method, std::string_view target,
                       const std::vector<std::string>& headers = {}, std::string_view body = {});
  HttpResponse get(std::string_view target) { return request("GET", target); }

 private:
  bool startOnce(const TempDir& dir, const ServerOptions& options, int attempt);

  std::optional<ChildProcess> child_;
  bool started_ = false;
  int port_ = 0;
  std::string configPath_;
  std::string stdoutPath_;
  std::string stderrPath_;
  std::string failure_;
};

// Regular expression texts (ECMAScript) for log lines: the "YYYY/MM/DD
// HH:MM:SS " prefix and the printed form of a duration ("850.3µs", "1m0s").
extern const char* const kLogPrefixPattern;
extern const char* const kDurationPattern;

// The server started through a wrapper script (limits, CPUs) that then runs
// the real binary; TARVEX_BINARY names the wrapper only while the server
// starts.
class WrappedServer {
 public:
  ServerProcess& operator*() { return *server_; }
  ServerProcess* operator->() { return &*server_; }

 protected:
  void start(const TempDir& dir, const std::string& config, const std::string& name,
             const std::string& script);

  std::optional<ServerProcess> server_;
};

// The server on CPU 0 alone, so that it serves with one event loop: what
// one connection waits for must not hold up another.
class OneLoopServer : public WrappedServer {
 public:
  OneLoopServer(const TempDir& dir, const std::string& config);
};

}  // namespace tarvex::e2e
