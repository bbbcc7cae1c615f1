// Remote-control children. A time limit only calls Kill(), which marks the
// child killed (the exchange consults the mark) and signals it through the
// pidfd, and ends the wait under way; it never closes a descriptor that the
// owner uses.
#include "rrdtool/remote_control.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/poll_loop.hpp"
#include "core/quote.hpp"
#include "process/child_run.hpp"

namespace tarvex::rrdtool {

namespace {

constexpr std::chrono::nanoseconds kDefaultCommandTimeout = std::chrono::seconds(1800);
// The most output reserved ahead of a command: what outgrows it moves to
// pages of its own, which grow without copying (see Body), so a bigger
// reservation would only map pages that a smaller answer never uses.
constexpr size_t kMaxReserve = Body::kMappedFrom - process::LineReader::kSlack;
// What a read or write of a killed child's exchange reports.
constexpr std::string_view kReadAborted = "read aborted: process killed";
// rrdtool trims the end of each command line while its last byte, read as a
// signed char, is at most a space: every control byte, the space, and every
// byte of non-ASCII UTF-8.
bool trimmedAtLineEnd(char c) { return static_cast<signed char>(c) <= ' '; }

}  // namespace

Result<> rrdtoolFmtArgs(std::string& buf, const std::vector<std::string>& args) {
  buf.clear();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (i > 0) buf += ' ';
    // rrdtool joins a line holding a NUL byte to the next one, so a NUL is
    // refused like a line feed.
    if (a.find_first_of(std::string_view("\n\"'\0", 4)) != std::string::npos) {
      return fail("unable to quote " + quoteQ(a) + " for rrdtool remote control");
    }
    // The last argument is quoted when rrdtool would trim its end: the
    // closing quote then ends the line.
    bool trimmed = i + 1 == args.size() && !a.empty() && trimmedAtLineEnd(a.back());
    if (trimmed || a.find(' ') != std::string::npos) {
      buf += '\'';
      buf += a;
      buf += '\'';
    } else {
      buf += a;
    }
  }
  buf += '\n';
  return {};
}

Task<Result<std::unique_ptr<RemoteControl>>> StartRemoteControl(Loop& loop,
                                                                const RemoteControlOptions& opts) {
  if (opts.CommandTimeout < std::chrono::nanoseconds::zero()) {
    co_return fail("rrdtool command timeout is negative");
  }
  process::Launch what{.Argv = opts.LaunchCommand,
                       .WriteInput = true,
                       .ReadOutput = true,
                       .KeepErrors = false,
                       .IgnoreSigpipe = opts.IgnoreSigpipe};
  if (what.Argv.empty()) what.Argv = {"rrdtool", "-"};
  std::unique_ptr<RemoteControl> rc(new RemoteControl(
      loop, std::move(what),
      opts.CommandTimeout == std::chrono::nanoseconds::zero() ? kDefaultCommandTimeout
                                                              : opts.CommandTimeout));
  if (auto o = rc->run_.open(); !o) co_return std::unexpected(o.error());
  if (auto st = co_await rc->run_.start(); !st) co_return std::unexpected(st.error());
  if (auto a = rc->Attach(loop); !a) {
    (void)co_await rc->CloseOn(loop);
    co_return std::unexpected(a.error());
  }
  co_return rc;
}

RemoteControl::RemoteControl(Loop& loop, process::Launch what,
                             std::chrono::nanoseconds commandTimeout)
    : run_(loop, std::move(what)), commandTimeout_(commandTimeout) {}

// The run's destructor kills and reaps a child that Close() did not.
RemoteControl::~RemoteControl() = default;

void RemoteControl::Kill() { run_.kill(); }

void RemoteControl::Interrupt() { run_.interrupt(); }

Result<> RemoteControl::Attach(Loop& loop) {
  attached_ = false;
  if (closed_) return fail("rrdtool remote control closed");
  if (auto m = run_.moveTo(loop); !m) return m;
  attached_ = true;
  return {};
}

void RemoteControl::Park() {
  run_.park();
  attached_ = false;
}

namespace {

// rrdtool's failure line when its connection to rrdcached broke before the
// daemon answered (the daemon restarted); rrdtool has dropped that
// connection and connects anew for its next command.
bool brokenDaemonConnection(const Error& e) {
  return e.message.starts_with("ERROR: ") &&
         e.message.find(" while talking to rrdcached") != std::string::npos;
}

// The first bytes of the lines that end a command: "OK " and "ERROR: ".
constexpr std::string_view kLastLineStarts = "OE";

// The line Command({"pwd"}) writes, without formatting it.
constexpr std::string_view kPwdLine = "pwd\n";

}  // namespace

Task<Result<>> RemoteControl::exchange(std::string_view line, Sink sink, Body* out, LineEnds* ends,
                                       bool resendAllowed) {
  if (!attached_) co_return fail("rrdtool remote control not attached to a loop");
  // The limit's action runs on the loop, between the steps of an exchange:
  // the kill ends the wait, and the next step reports it.
  run_.interruptAfter(commandTimeout_);
  Result<> verdict;
  for (;;) {
    verdict = co_await run_.write(line);
    if (verdict) verdict = co_await readReply(sink, out, ends);
    // rrdtool writes a command's output only once it succeeded, so nothing
    // was collected; the same line may go again over rrdtool's new
    // connection.
    if (verdict || !resendAllowed || !brokenDaemonConnection(verdict.error())) break;
    resendAllowed = false;
  }
  run_.disarm();
  co_return verdict;
}

Task<Result<>> RemoteControl::readReply(Sink sink, Body* out, LineEnds* ends) {
  auto readFailure = [](std::string_view why) {
    return fail("unable to read rrdtool command output: " + std::string(why));
  };
  for (;;) {
    // Once killed, nothing the child wrote counts.
    if (run_.killed()) co_return readFailure(kReadAborted);
    process::LineReader& scanner = run_.reader();
    // Collected lines go straight into the output, up to a line that may
    // be rrdtool's last ("OK ..." or "ERROR: ..."), once their ends are no
    // longer recorded.
    const bool recording = ends != nullptr && !ends->reached;
    if (sink == Sink::append && !recording) {
      if (auto j = scanner.joinLines(*out, kLastLineStarts); !j) {
        co_return readFailure(j.error().message);
      }
    }
    auto held = scanner.held();
    if (!held) co_return readFailure(held.error().message);
    if (*held) {
      std::string_view l = **held;
      if (l.starts_with("OK ")) co_return Result<>{};
      if (l.starts_with("ERROR: ")) co_return fail(std::string(l));
      if (sink == Sink::append) {
        out->append(l);
        if (recording) {
          ends->at.push_back(out->size());
          ends->reached = l == ends->through;
        }
      } else if (sink == Sink::callback && OnStdout) {
        OnStdout(l);
      }
      continue;
    }
    if (!scanner.needsBytes()) co_return fail("unexpected end of command output");
    co_await run_.more();
  }
}

Task<Result<>> RemoteControl::Command(const std::vector<std::string>& args, Body* out,
                                      LineEnds* ends) {
  if (auto f = rrdtoolFmtArgs(argBuf_, args); !f) co_return f;
  // The last command's output is the best guess of this one's.
  if (out != nullptr) out->reserve(out->size() + lastOutput_ + process::LineReader::kSlack);
  Result<> r = co_await exchange(argBuf_, out != nullptr ? Sink::append : Sink::callback, out,
                                 out != nullptr ? ends : nullptr, true);
  if (out != nullptr) lastOutput_ = std::min(out->size(), kMaxReserve);
  co_return r;
}

Task<Result<>> RemoteControl::HealthCheck() {
  co_return co_await exchange(kPwdLine, Sink::drop, nullptr, nullptr, false);
}

Result<> RemoteControl::Close() {
  PollLoop here;
  return here.run(CloseOn(here));
}

Task<Result<>> RemoteControl::CloseOn(Loop& loop) {
  if (closed_) co_return *closed_;
  // Only the owner closes its descriptors; the child sees end-of-stream,
  // and is killed when it has not exited by the limit.
  run_.closeStreams();
  attached_ = false;
  (void)run_.moveTo(loop);  // registers nothing: the streams are closed
  run_.killAfter(commandTimeout_);
  auto st = co_await run_.finish();
  Result<> outcome;
  if (!st) {
    outcome = std::unexpected(st.error());
  } else if (!st->success()) {
    outcome = fail(st->text());
  }
  closed_ = outcome;
  co_return outcome;
}

}  // namespace tarvex::rrdtool
