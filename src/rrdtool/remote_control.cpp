// Remote-control children. A time limit only calls Kill(), which raises the
// wake that the exchange consults and signals through the pidfd, and ends
// the wait under way; it never closes a descriptor that the owner uses.
#include "rrdtool/remote_control.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "core/poll_loop.hpp"
#include "core/quote.hpp"

namespace tarvex::rrdtool {

namespace {

constexpr std::chrono::nanoseconds kDefaultCommandTimeout = std::chrono::seconds(1800);
// The most output reserved ahead of a command: what outgrows it moves to
// pages of its own, which grow without copying (see Body), so a bigger
// reservation would only map pages that a smaller answer never uses.
constexpr size_t kMaxReserve = Body::kMappedFrom - process::LineReader::kSlack;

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

Result<std::unique_ptr<RemoteControl>> StartRemoteControl(std::shared_ptr<CancelSignal> ctx,
                                                          RemoteControlOptions opts) {
  if (opts.CommandTimeout < std::chrono::nanoseconds::zero()) {
    return fail("rrdtool command timeout is negative");
  }
  std::vector<std::string> launch = std::move(opts.LaunchCommand);
  if (launch.empty()) launch = {"rrdtool", "-"};

  auto in = process::makePipe();
  if (!in) return std::unexpected(in.error());
  auto out = process::makePipe();
  if (!out) return std::unexpected(out.error());
  Fd nullErr;
  int errFd = opts.Stderr;
  if (errFd < 0) {
    auto n = process::openNullDevice(O_WRONLY);
    if (!n) return std::unexpected(n.error());
    nullErr = std::move(*n);
    errFd = nullErr.get();
  }
  auto wake = process::Wake::create();
  if (!wake) return std::unexpected(wake.error());

  process::SpawnOptions spec{std::move(launch), in->first.get(), out->second.get(), errFd};
  spec.IgnoreSigpipe = opts.IgnoreSigpipe;
  auto child = process::spawnProcess(spec);
  if (!child) return std::unexpected(child.error());
  // Without our copies of the child's ends, its exit ends our reads and
  // fails our writes.
  in->first.reset();
  out->second.reset();
  nullErr.reset();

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
      ctx,
      opts.CommandTimeout == std::chrono::nanoseconds::zero() ? kDefaultCommandTimeout
                                                              : opts.CommandTimeout,
      std::move(in->second), std::move(out->first), std::move(*wake), std::move(*child),
      std::move(opts.OnStdout));
}

RemoteControl::RemoteControl(const std::shared_ptr<CancelSignal>& ctx,
                             std::chrono::nanoseconds commandTimeout, Fd inp, Fd outp,
                             std::unique_ptr<process::Wake> wake, process::Child cmd,
                             std::function<void(std::string_view)> onStdout)
    : OnStdout(std::move(onStdout)),
      commandTimeout_(commandTimeout),
      inp_(std::move(inp)),
      outp_(std::move(outp)),
      wake_(std::move(wake)),
      scanner_(std::make_unique<process::LineReader>(outp_.get(), wake_.get())),
      cmd_(std::move(cmd)) {
  // Runs at once when ctx was raised already.
  bound_ = CancelSignal::onRaise(ctx, [this] { (void)Kill(); });
}

RemoteControl::~RemoteControl() {
  // bound_ goes first, then the loop's hold on the pipes, then cmd_'s
  // destructor kills and reaps a child that Close() did not.
  bound_.reset();
  Detach();
  kept_.reset();
}

Result<> RemoteControl::Kill() {
  if (!cmd_.running()) return {};
  // The wake first: once the child is dead its pipes fail, and a read or
  // write woken by that must already see the wake raised, or it reports a
  // broken pipe instead of the kill.
  wake_->raise();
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

void RemoteControl::begin(std::string_view line, Sink sink, Body* out, bool resendAllowed) {
  line_ = line;
  written_ = 0;
  sink_ = sink;
  out_ = out;
  resendAllowed_ = resendAllowed;
  outcome_ = {};
}

RemoteControl::Verdict RemoteControl::take(std::string_view l) {
  if (l.starts_with("OK ")) {
    answered_ = true;
    return Verdict::ok;
  }
  if (l.starts_with("ERROR: ")) {
    answered_ = true;
    Error e{std::string(l)};
    // rrdtool writes a command's output only once it succeeded, so nothing
    // was collected; the same line may go again over rrdtool's new
    // connection.
    if (resendAllowed_ && brokenDaemonConnection(e)) return Verdict::resend;
    outcome_ = std::unexpected(std::move(e));
    return Verdict::failed;
  }
  if (sink_ == Sink::append) {
    out_->append(l);
  } else if (sink_ == Sink::callback && OnStdout) {
    OnStdout(l);
  }
  return Verdict::more;
}

RemoteControl::Step RemoteControl::advance() {
  auto end = [this](Result<> r) {
    outcome_ = std::move(r);
    return Step::done;
  };
  // Writing, with the wake as the gate: a kill ends it with its reason.
  auto all = writeSome(inp_.get(), line_, written_, wake_.get());
  if (!all) return end(std::unexpected(all.error()));
  if (!*all) return Step::write;
  for (;;) {
    // Collected output lines go straight into the output, up to a line
    // that may be rrdtool's last ("OK ..." or "ERROR: ..."). The lines one
    // read brought are taken in a row; a collecting command takes one and
    // joins again.
    if (sink_ == Sink::append) {
      if (auto j = scanner_->joinLines(*out_, kLastLineStarts); !j) {
        return end(fail("unable to read rrdtool command output: " + j.error().message));
      }
    }
    Verdict v = Verdict::more;
    auto lines = scanner_->eachLine([&](std::string_view l) {
      v = take(l);
      return v == Verdict::more && sink_ != Sink::append;
    });
    if (!lines) return end(fail("unable to read rrdtool command output: " + lines.error().message));
    if (v == Verdict::more) {
      auto line = scanner_->held();
      if (!line) return end(fail("unable to read rrdtool command output: " + line.error().message));
      if (!*line) {
        if (scanner_->needsBytes()) return Step::read;
        return end(fail("unexpected end of command output"));
      }
      v = take(**line);
    }
    switch (v) {
      case Verdict::more: continue;
      case Verdict::ok: return end({});
      case Verdict::failed: return Step::done;
      case Verdict::resend:
        resendAllowed_ = false;
        written_ = 0;
        return advance();
    }
  }
}

Task<Result<>> RemoteControl::exchange() {
  if (loop_ == nullptr) co_return fail("rrdtool remote control not attached to a loop");
  limit_->after(commandTimeout_);
  for (;;) {
    Step step = advance();
    if (step == Step::done) break;
    if (step == Step::read) {
      auto room = scanner_->space();
      waiting_ = outWatch_.get();
      ssize_t n = co_await outWatch_->readSome(room);
      waiting_ = nullptr;
      scanner_->received(n);
      continue;
    }
    // The input pipe is full (rare: a command line larger than it): it is
    // watched for as long as this exchange lasts.
    if (!inWatch_) {
      auto w = loop_->watch(inp_.get());
      if (!w) {
        outcome_ = std::unexpected(w.error());
        break;
      }
      inWatch_ = std::move(*w);
    }
    waiting_ = inWatch_.get();
    co_await inWatch_->writable();
    waiting_ = nullptr;
  }
  inWatch_.reset();
  limit_->at(Deadline::Clock::time_point::max());
  co_return outcome_;
}

Task<Result<>> RemoteControl::Command(const std::vector<std::string>& args, Body* out) {
  if (auto f = rrdtoolFmtArgs(argBuf_, args); !f) co_return f;
  // The last command's output is the best guess of this one's; the lines
  // are joined in steps that may write past the end.
  if (out != nullptr) out->reserve(out->size() + lastOutput_ + process::LineReader::kSlack);
  begin(argBuf_, out != nullptr ? Sink::append : Sink::callback, out, true);
  Result<> r = co_await exchange();
  if (out != nullptr) lastOutput_ = std::min(out->size(), kMaxReserve);
  co_return r;
}

Task<Result<>> RemoteControl::HealthCheck() {
  begin(kPwdLine, Sink::drop, nullptr, false);
  co_return co_await exchange();
}

Result<> RemoteControl::runHere(bool health, const std::vector<std::string>* args) {
  PollLoop here;
  if (auto a = Attach(here); !a) return a;
  Result<> r = health ? here.run(HealthCheck()) : here.run(Command(*args, nullptr));
  Detach();
  return r;
}

Result<> RemoteControl::RunCommand(const std::vector<std::string>& args) {
  return runHere(false, &args);
}

Result<> RemoteControl::CheckHealth() { return runHere(true, nullptr); }

Result<> RemoteControl::reap() {
  Result<> outcome;
  auto st = cmd_.wait();
  if (!st) {
    outcome = std::unexpected(st.error());
  } else if (!st->success()) {
    outcome = fail(st->text());
  }
  bound_.reset();
  closed_ = outcome;
  return outcome;
}

Result<> RemoteControl::Close() {
  if (closed_) return *closed_;
  // Only the owner closes its descriptors; the child sees end-of-stream.
  Detach();
  kept_.reset();
  scanner_.reset();
  inp_.reset();
  outp_.reset();
  // The same wait as CloseOn's, driven by poll here.
  PollLoop here;
  return here.run(waitForExit(here));
}

Task<Result<>> RemoteControl::CloseOn(Loop& loop) {
  if (closed_) co_return *closed_;
  Detach();
  kept_.reset();
  scanner_.reset();
  inp_.reset();
  outp_.reset();
  co_return co_await waitForExit(loop);
}

Task<Result<>> RemoteControl::waitForExit(Loop& loop) {
  // The pidfd turns readable when the child has exited; killed at the
  // limit, it exits then. Without a watch the reap below waits.
  if (auto exited = loop.watch(cmd_.pidfd())) {
    auto limit = loop.deadline([this] { (void)Kill(); });
    limit->after(commandTimeout_);
    co_await (*exited)->readable();
  }
  co_return reap();
}

}  // namespace tarvex::rrdtool
