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
constexpr std::string_view kWriteAborted = "write aborted: process killed";

}  // namespace

Result<> rrdtoolFmtArgs(std::string& buf, const std::vector<std::string>& args) {
  buf.clear();
  bool first = true;
  for (const std::string& a : args) {
    if (!first) buf += ' ';
    first = false;
    // rrdtool joins a line holding a NUL byte to the next one, so a NUL is
    // refused like a line feed.
    if (a.find_first_of(std::string_view("\n\"'\0", 4)) != std::string::npos) {
      return fail("unable to quote " + quoteQ(a) + " for rrdtool remote control");
    }
    if (a.find(' ') != std::string::npos) {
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

Result<std::unique_ptr<RemoteControl>> StartRemoteControl(const RemoteControlOptions& opts) {
  if (opts.CommandTimeout < std::chrono::nanoseconds::zero()) {
    return fail("rrdtool command timeout is negative");
  }
  std::vector<std::string> launch = opts.LaunchCommand;
  if (launch.empty()) launch = {"rrdtool", "-"};

  auto in = process::makePipe();
  if (!in) return std::unexpected(in.error());
  auto out = process::makePipe();
  if (!out) return std::unexpected(out.error());
  auto nullErr = process::openNullDevice(O_WRONLY);
  if (!nullErr) return std::unexpected(nullErr.error());

  process::SpawnOptions spec{std::move(launch), in->first.get(), out->second.get(), nullErr->get()};
  spec.IgnoreSigpipe = opts.IgnoreSigpipe;
  auto child = process::spawnProcess(spec);
  if (!child) return std::unexpected(child.error());
  // Without our copies of the child's ends, its exit ends our reads and
  // fails our writes.
  in->first.reset();
  out->second.reset();
  nullErr->reset();

  // Non-blocking, so that a write stuck on a full pipe can be woken, and
  // so that an event loop can drive both pipes (the line reader polls
  // before it reads).
  if (auto nb = process::setNonBlocking(in->second.get(), true); !nb) {
    return std::unexpected(nb.error());
  }
  if (auto nb = process::setNonBlocking(out->first.get(), true); !nb) {
    return std::unexpected(nb.error());
  }
  return std::make_unique<RemoteControl>(
      opts.CommandTimeout == std::chrono::nanoseconds::zero() ? kDefaultCommandTimeout
                                                              : opts.CommandTimeout,
      std::move(in->second), std::move(out->first), std::move(*child));
}

RemoteControl::RemoteControl(std::chrono::nanoseconds commandTimeout, Fd inp, Fd outp,
                             process::Child cmd)
    : commandTimeout_(commandTimeout),
      inp_(std::move(inp)),
      outp_(std::move(outp)),
      scanner_(std::make_unique<process::LineReader>()),
      cmd_(std::move(cmd)) {}

RemoteControl::~RemoteControl() {
  // The loop's hold on the pipes goes first, then cmd_'s destructor kills
  // and reaps a child that Close() did not.
  Detach();
  kept_.reset();
}

Result<> RemoteControl::Kill() {
  if (!cmd_.running()) return {};
  // The mark first: once the child is dead its pipes fail, and a read or
  // write ended by that must already see the mark, or it reports a broken
  // pipe instead of the kill.
  killed_ = true;
  (void)cmd_.signal(SIGKILL);
  return {};
}

Result<> RemoteControl::Attach(Loop& loop) {
  Detach();
  if (!outp_.valid()) return fail("rrdtool remote control closed");
  std::unique_ptr<Watch> kept;
  if (kept_) kept = kept_->resume(loop);
  kept_.reset();  // kept elsewhere: ended before it is registered here
  if (!kept) {
    auto w = loop.watch(outp_.get());
    if (!w) return std::unexpected(w.error());
    kept = std::move(*w);
  }
  loop_ = &loop;
  outWatch_ = std::move(kept);
  // The limit's action runs on the loop, between the steps of an exchange:
  // the kill ends the wait, and the next step reports it.
  limit_ = loop.deadline([this] { Interrupt(); });
  return {};
}

void RemoteControl::Interrupt() {
  (void)Kill();
  if (waiting_ != nullptr) waiting_->cancel();
}

void RemoteControl::Park() {
  if (loop_ != nullptr && outWatch_) {
    waiting_ = nullptr;
    kept_ = loop_->keep(std::move(outWatch_));
  }
  Detach();
}

void RemoteControl::Detach() {
  waiting_ = nullptr;
  limit_.reset();
  inWatch_.reset();
  outWatch_.reset();
  loop_ = nullptr;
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

Task<Result<>> RemoteControl::exchange(std::string_view line, Sink sink, Body* out,
                                       bool resendAllowed) {
  if (loop_ == nullptr) co_return fail("rrdtool remote control not attached to a loop");
  limit_->after(commandTimeout_);
  Result<> verdict;
  for (;;) {
    verdict = co_await writeLine(line);
    if (verdict) verdict = co_await readReply(sink, out);
    // rrdtool writes a command's output only once it succeeded, so nothing
    // was collected; the same line may go again over rrdtool's new
    // connection.
    if (verdict || !resendAllowed || !brokenDaemonConnection(verdict.error())) break;
    resendAllowed = false;
  }
  inWatch_.reset();
  limit_->at(Deadline::Clock::time_point::max());
  co_return verdict;
}

Task<Result<>> RemoteControl::writeLine(std::string_view line) {
  size_t written = 0;
  while (written < line.size()) {
    if (killed()) co_return fail(std::string(kWriteAborted));
    ssize_t n = ::write(inp_.get(), line.data() + written, line.size() - written);
    if (n >= 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    // A kill breaks the pipe: the failure it caused reports the kill.
    if (killed()) co_return fail(std::string(kWriteAborted));
    if (err != EAGAIN) co_return fail("write: " + errnoText(err));
    // The input pipe is full (rare: a command line larger than it): it is
    // watched for as long as this exchange lasts.
    if (!inWatch_) {
      auto w = loop_->watch(inp_.get());
      if (!w) co_return std::unexpected(w.error());
      inWatch_ = std::move(*w);
    }
    waiting_ = inWatch_.get();
    co_await inWatch_->writable();
    waiting_ = nullptr;
  }
  co_return Result<>{};
}

Task<Result<>> RemoteControl::readReply(Sink sink, Body* out) {
  auto readFailure = [](std::string_view why) {
    return fail("unable to read rrdtool command output: " + std::string(why));
  };
  for (;;) {
    // Once killed, nothing the child wrote counts.
    if (killed()) co_return readFailure(kReadAborted);
    // Collected lines go straight into the output, up to a line that may
    // be rrdtool's last ("OK ..." or "ERROR: ...").
    if (sink == Sink::append) {
      if (auto j = scanner_->joinLines(*out, kLastLineStarts); !j) {
        co_return readFailure(j.error().message);
      }
    }
    auto held = scanner_->held();
    if (!held) co_return readFailure(held.error().message);
    if (*held) {
      std::string_view l = **held;
      if (l.starts_with("OK ")) co_return Result<>{};
      if (l.starts_with("ERROR: ")) co_return fail(std::string(l));
      if (sink == Sink::append) {
        out->append(l);
      } else if (sink == Sink::callback && OnStdout) {
        OnStdout(l);
      }
      continue;
    }
    if (!scanner_->needsBytes()) co_return fail("unexpected end of command output");
    waiting_ = outWatch_.get();
    ssize_t n = co_await outWatch_->readSome(scanner_->space());
    waiting_ = nullptr;
    scanner_->received(n);
  }
}

Task<Result<>> RemoteControl::Command(const std::vector<std::string>& args, Body* out) {
  if (auto f = rrdtoolFmtArgs(argBuf_, args); !f) co_return f;
  // The last command's output is the best guess of this one's.
  if (out != nullptr) out->reserve(out->size() + lastOutput_ + process::LineReader::kSlack);
  Result<> r =
      co_await exchange(argBuf_, out != nullptr ? Sink::append : Sink::callback, out, true);
  if (out != nullptr) lastOutput_ = std::min(out->size(), kMaxReserve);
  co_return r;
}

Task<Result<>> RemoteControl::HealthCheck() {
  co_return co_await exchange(kPwdLine, Sink::drop, nullptr, false);
}

void RemoteControl::closePipes() {
  // Only the owner closes its descriptors; the child sees end-of-stream.
  Detach();
  kept_.reset();
  scanner_.reset();
  inp_.reset();
  outp_.reset();
}

Result<> RemoteControl::Close() {
  if (closed_) return *closed_;
  closePipes();
  // The same wait as CloseOn's, driven by poll here.
  PollLoop here;
  return here.run(waitForExit(here));
}

Task<Result<>> RemoteControl::CloseOn(Loop& loop) {
  if (closed_) co_return *closed_;
  closePipes();
  co_return co_await waitForExit(loop);
}

Task<Result<>> RemoteControl::waitForExit(Loop& loop) {
  // The child's run to its exit, killed at the limit, then reaped.
  process::ChildRun run(loop, cmd_);
  run.killAfter(commandTimeout_);
  auto st = co_await run.finish();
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
