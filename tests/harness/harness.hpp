// End-to-end test harness: runs the built tarvex binary on a free loopback
// port with a temporary configuration, speaks raw HTTP/1.x to it, runs other
// programs with captured output, and makes the real files tests need (rrd
// files through rrdtool, password files through htpasswd). Meant for one test
// thread. Every process and descriptor it creates belongs to an RAII object
// that ends it (by its pid) and reaps it when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/base64.hpp"
#include "support/files.hpp"
#include "support/ports.hpp"
#include "support/proc.hpp"
#include "support/programs.hpp"
#include "support/rrd.hpp"

namespace tarvex::e2e {

using testsupport::base64;

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// Path of the server binary under test (environment variable TARVEX_BINARY).
// An unset variable fails the current test and yields "".
std::string serverBinary();

// From the test-support library, used here as the harness's own.
using testsupport::ChildProcess;
using testsupport::describeWaitStatus;
using testsupport::freePort;
using testsupport::HeldPort;
using testsupport::ignoreSigpipeOnce;
using testsupport::processListensOn;
using testsupport::readFile;
using testsupport::RunOptions;
using testsupport::runProgram;
using testsupport::RunResult;
using testsupport::splitLines;
using testsupport::TempDir;
using testsupport::writeFile;

// One HTTP/1.x response exactly as received.
struct HttpResponse {
  std::string raw;         // all bytes of this response, body included
  std::string statusLine;  // e.g. "HTTP/1.1 200 OK", without the line end
  std::string version;
  int status = 0;  // 0: nothing usable was received
  std::string reason;
  // In the order sent; names as sent, values without surrounding blanks.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // after chunked framing was removed, if any

  // Value of the first header of that name (letter case ignored).
  std::optional<std::string> header(std::string_view name) const;
  size_t headerCount(std::string_view name) const;
  std::vector<std::string> headerNames() const;
};

enum class ParseState { complete, incomplete, invalid };

struct ParseOutcome {
  ParseState state = ParseState::incomplete;
  HttpResponse response;  // set when complete
  size_t consumed = 0;    // bytes of data the response took, when complete
  std::string error;      // set when invalid
};

// Parses the response at the start of data. noBody: it answers a HEAD
// request. atEof: no further bytes will come, which ends a body that has
// neither Content-Length nor chunked framing. 1xx, 204 and 304 have no body.
ParseOutcome parseResponse(std::string_view data, bool noBody, bool atEof);

// What one RawConnection::exchange call saw.
struct Exchange {
  std::vector<HttpResponse> responses;  // complete responses, in order (interim 1xx included)
  bool closed = false;                  // the peer closed its side (end of stream or reset)
  bool reset = false;                   // ... by a reset
  bool timedOut = false;                // the wanted responses had not all come in time
  bool sentAll = true;                  // every byte handed to exchange was written
  std::string error;                    // a socket or parse error, if any
  std::string leftover;                 // bytes received after the last complete response
  std::string describe() const;
};

// A raw TCP connection to 127.0.0.1:port. exchange writes bytes while
// reading, so a server that answers before it has read everything (or closes
// early) never deadlocks the test.
class RawConnection final {
 public:
  explicit RawConnection(int port, Millis connectTimeout = 10s);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  RawConnection(RawConnection&& other) noexcept;

  bool ok() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }
  // The client side's address, "127.0.0.1:<port>" ("" when not connected).
  std::string localAddress() const;

  // Writes bytes, then reads until `count` responses are complete, the peer
  // closes, or the timeout passes. noBody[i] marks the i-th response of this
  // call as an answer to HEAD. Bytes beyond the last complete response stay
  // buffered for the next call.
  Exchange exchange(std::string_view bytes, size_t count, const std::vector<bool>& noBody = {},
                    Millis timeout = 20s);
  Exchange read(size_t count, const std::vector<bool>& noBody = {}, Millis timeout = 20s) {
    return exchange({}, count, noBody, timeout);
  }
  // Reads every response until the peer closes (or the timeout passes).
  Exchange readUntilClosed(Millis timeout = 20s, const std::vector<bool>& noBody = {});
  void shutdownWrite();
  void close();

 private:
  int fd_ = -1;
  std::string error_;
  std::string buffer_;
  bool eof_ = false;
  bool reset_ = false;
};

// Builds "METHOD target VERSION\r\nHost: 127.0.0.1\r\n" + headers + (a
// Content-Length header when the body is non-empty or the method is POST) +
// "\r\n" + body. headers are whole lines without their line end.
std::string buildRequest(std::string_view method, std::string_view target,
                         const std::vector<std::string>& headers = {}, std::string_view body = {},
                         std::string_view version = "HTTP/1.1");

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

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") as Unix seconds; empty when
// the text is not exactly of that form.
std::optional<std::time_t> parseHttpDate(std::string_view text);

// Regular expression texts (ECMAScript) for log lines: the "YYYY/MM/DD
// HH:MM:SS " prefix and the printed form of a duration ("850.3µs", "1m0s").
extern const char* const kLogPrefixPattern;
extern const char* const kDurationPattern;

// rrd files made with the real rrdtool at fixed times: the layout
//   rrdtool create FILE --start 1700000000 --step 300
//     DS:in:GAUGE:600:U:U DS:out:GAUGE:600:U:U RRA:AVERAGE:0.5:1:288
// then one `rrdtool update FILE UPDATES...`.
inline constexpr std::int64_t kRrdStart = 1700000000;
inline constexpr std::int64_t kRrdStep = 300;
// The default updates: for i = 1..12, "T:i:10*i" with T = kRrdStart + i*kRrdStep.
std::vector<std::string> standardRrdUpdates();
// Creates the file with the layout above and applies the updates (none when
// empty). Fails the test and returns false when rrdtool fails.
bool makeRrd(const std::string& path,
             const std::vector<std::string>& updates = standardRrdUpdates());
// Runs rrdtool with these arguments (PATH lookup); fails the test on error.
using testsupport::runRrdtool;

// Password hash schemes of the htpasswd tool.
enum class HtpasswdScheme { md5, bcrypt, sha1, sha256, sha512, plain };
// "user:hash" as produced by `htpasswd -nb` with the scheme's option (bcrypt
// at the lowest cost, 4); "" and a test failure on error.
std::string htpasswdLine(std::string_view user, std::string_view password, HtpasswdScheme scheme);
// Adds or replaces the user in the file with `htpasswd -b` (creating the file
// when it does not exist yet); false and a test failure on error.
bool addHtpasswdUser(const std::string& file, std::string_view user, std::string_view password,
                     HtpasswdScheme scheme);

// Query-string encoding of one value: unreserved bytes as they are, the rest
// as %XX.
std::string percentEncode(std::string_view s);
// The Authorization header value "Basic " + base64(user ":" password).
std::string basicAuthorization(std::string_view user, std::string_view password);
// Lower-case hex of HMAC-SHA256(key, data).
std::string hmacSha256Hex(std::string_view key, std::string_view data);
// The signed form of a query: query, "&" unless it is empty or ends with
// "&", "s=" and the hex HMAC-SHA256 over path "?" and what precedes "s=".
std::string signQuery(std::string_view secret, std::string_view path, std::string_view query);

}  // namespace tarvex::e2e
