/*
 * Writes a configuration for a chosen loopback port, runs the binary named by TARVEX_BINARY with
 * it, and waits until that process listens or the start has failed. The constructor drives
 * startOnce, which leaves the reason for a failure in failure_ and sets started_ only on success.
 * started_ later tells the destructor whether a dead child counts as a test failure, and stop()
 * clears it. WrappedServer takes the same path with the variable pointing at a script during the
 * start.
 */
#include "harness/server.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "support/ports.hpp"
#include "support/proc.hpp"

namespace tarvex::e2e {

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::describeWaitStatus;
using testsupport::freePort;
using testsupport::processListensOn;
using testsupport::readFile;
using testsupport::splitLines;
using testsupport::writeFile;

// The search resumes behind the inserted text, so a replacement that itself contains from is not
// expanded again. from must not be empty, as an empty match would keep the loop going.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

std::string serverBinary() {
  const char* v = std::getenv("TARVEX_BINARY");
  if (v == nullptr || *v == '\0') {
    ADD_FAILURE() << "TARVEX_BINARY is not set (run the tests through ctest, or set it to the "
                     "built server binary)";
    return "";
  }
  return v;
}

ServerProcess::ServerProcess(const TempDir& dir, std::string config)
    : ServerProcess(dir, ServerOptions{std::move(config), {}, 30s}) {}

ServerProcess::ServerProcess(const TempDir& dir, ServerOptions options) {
  configPath_ = dir.file("tarvex.toml");
  stdoutPath_ = dir.file("server.stdout");
  stderrPath_ = dir.file("server.stderr");
  // startOnce copies the server's stderr into failure_ when the child ends or times out, which is
  // where the bind error is looked for. Without that text the first failure is final.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    if (startOnce(dir, options, attempt)) return;
    // A port taken between choosing and binding it: try another one.
    if (failure_.find("error in ListenAndServe") == std::string::npos) return;
  }
}

bool ServerProcess::startOnce(const TempDir&, const ServerOptions& options, int attempt) {
  std::string binary = serverBinary();
  if (binary.empty()) {
    failure_ = "no server binary";
    return false;
  }
  port_ = freePort();
  std::string config = options.config;
  // The line goes in front because in TOML a key placed after a table header would belong to that
  // table.
  if (config.find("@PORT@") != std::string::npos)
    config = replaceAll(config, "@PORT@", std::to_string(port_));
  else
    config = "listen_address = \"" + address() + "\"\n" + config;
  writeFile(configPath_, config);

  std::vector<std::string> argv{binary};
  std::vector<std::string> args = options.args;
  if (args.empty()) args = {"-config", "@CONFIG@"};
  for (const auto& a : args) argv.push_back(replaceAll(a, "@CONFIG@", configPath_));

  child_.reset();
  child_.emplace(argv, stdoutPath_, stderrPath_);
  if (!child_->started()) {
    failure_ = "cannot start " + binary + ": " + child_->startError();
    return false;
  }
  auto deadline = Clock::now() + options.startTimeout;
  for (;;) {
    // Checked before the port, so a server that dies early is reported at once with its exit
    // status instead of using up the timeout.
    if (!child_->alive()) {
      failure_ = "server ended during start-up (attempt " + std::to_string(attempt) + ", port " +
                 std::to_string(port_) +
                 "): " + describeWaitStatus(child_->exitStatus(), child_->termSignal()) +
                 "\n--- stderr ---\n" + log();
      return false;
    }
    if (processListensOn(child_->pid(), port_)) {
      started_ = true;
      return true;
    }
    // Tested after the port check, so even a zero timeout gets one look at the port.
    if (Clock::now() >= deadline) {
      failure_ = "server did not listen on port " + std::to_string(port_) + " within " +
                 std::to_string(options.startTimeout.count()) + " ms\n--- stderr ---\n" + log();
      child_->stop();
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
}

ServerProcess::~ServerProcess() {
  // A test that makes the server exit by itself must call stop() before this object goes, or the
  // exit is reported here as a failure.
  if (started_ && child_ && !child_->alive()) {
    ADD_FAILURE() << "the server ended on its own during the test: "
                  << describeWaitStatus(child_->exitStatus(), child_->termSignal())
                  << "\n--- stderr ---\n"
                  << log();
  }
  stop();
}

void ServerProcess::stop() {
  if (child_) child_->stop();
  started_ = false;
}

std::string ServerProcess::address() const { return "127.0.0.1:" + std::to_string(port_); }
std::string ServerProcess::log() const { return readFile(stderrPath_); }
std::vector<std::string> ServerProcess::logLines() const { return splitLines(log()); }
std::string ServerProcess::stdoutText() const { return readFile(stdoutPath_); }

std::optional<std::string> ServerProcess::waitForLogLine(std::string_view needle, Millis timeout) {
  if (!child_) return std::nullopt;
  return child_->waitForStderrLine(needle, timeout);
}

std::vector<std::string> ServerProcess::logLinesWith(std::string_view needle) const {
  std::vector<std::string> out;
  for (auto& l : logLines())
    if (l.find(needle) != std::string::npos) out.push_back(std::move(l));
  return out;
}

HttpResponse ServerProcess::request(std::string_view method, std::string_view target,
                                    const std::vector<std::string>& headers,
                                    std::string_view body) {
  RawConnection c(port_);
  if (!c.ok()) {
    ADD_FAILURE() << c.error();
    return {};
  }
  // The flag keeps a HEAD answer with a Content-Length from being waited on for a body that never
  // comes.
  Exchange ex = c.exchange(buildRequest(method, target, headers, body), 1, {method == "HEAD"});
  if (ex.responses.size() != 1) {
    ADD_FAILURE() << method << " " << target << ": " << ex.describe();
    return {};
  }
  return ex.responses.front();
}

const char* const kLogPrefixPattern = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
// "1m0s" matches the last alternative: no hours, "1m", then "0s". "850.3µs" matches the middle
// one.
const char* const kDurationPattern =
    R"((?:0s|\d+(?:\.\d+)?(?:ns|µs|ms)|(?:\d+h)?(?:\d+m)?\d+(?:\.\d+)?s))";

void WrappedServer::start(const TempDir& dir, const std::string& config, const std::string& name,
                          const std::string& script) {
  // Read before the variable changes, so that the real path can be put back. Each start attempt
  // reads the variable anew, so retries use the wrapper too.
  const std::string real = serverBinary();
  const std::string wrapper = dir.write(name, script, 0755);
  ::setenv("TARVEX_BINARY", wrapper.c_str(), 1);
  server_.emplace(dir, config);
  ::setenv("TARVEX_BINARY", real.c_str(), 1);
}

OneLoopServer::OneLoopServer(const TempDir& dir, const std::string& config) {
  // exec keeps the process id, so the port check and stop() act on the server itself and not on a
  // shell. The path is put into the script before start() changes the variable, so the script does
  // not call itself.
  start(dir, config, "one-loop-tarvex",
        "#!/bin/sh\nexec taskset -c 0 '" + serverBinary() + "' \"$@\"\n");
}

}  // namespace tarvex::e2e
