// Remote-control children. Time limits run on the shared timer service; their
// callback only calls Kill(), which raises the wake that this object's reads
// and writes poll beside their pipes and signals through the pidfd, so a
// timer never closes a descriptor that the owner may be blocked on.
#include "rrdtool/remote_control.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "core/quote.hpp"
#include "core/timer.hpp"

namespace tarvex::rrdtool {

namespace {

constexpr std::chrono::nanoseconds kDefaultCommandTimeout = std::chrono::seconds(1800);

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

  process::SpawnSpec spec{std::move(launch), in->first.get(), out->second.get(), errFd};
  spec.ignoreSigpipe = opts.IgnoreSigpipe;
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
  // The child was started from this thread and has its CPUs.
  mayFollow_ = ::sched_getaffinity(0, sizeof started_, &started_) == 0;
  // Runs at once when ctx was raised already.
  bound_ = CancelSignal::onRaise(ctx, [this] { (void)Kill(); });
}

RemoteControl::~RemoteControl() {
  // bound_ goes first (declared last), then cmd_'s destructor kills and
  // reaps a child that Close() did not.
  bound_.reset();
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

Result<> RemoteControl::readReply(const std::function<void(std::string_view)>* sink) {
  for (;;) {
    auto line = scanner_->next();
    if (!line) return fail("unable to read rrdtool command output: " + line.error().message);
    if (!*line) return fail("unexpected end of command output");
    std::string_view l = **line;
    if (l.starts_with("OK ")) {
      answered_ = true;
      return {};
    }
    if (l.starts_with("ERROR: ")) {
      answered_ = true;
      return fail(std::string(l));
    }
    if (sink != nullptr && *sink) (*sink)(l);
  }
}

namespace {

// rrdtool's failure line when its connection to rrdcached broke before the
// daemon answered (the daemon restarted); rrdtool has dropped that
// connection and connects anew for its next command.
bool brokenDaemonConnection(const Error& e) {
  return e.message.starts_with("ERROR: ") &&
         e.message.find(" while talking to rrdcached") != std::string::npos;
}

}  // namespace

Result<> RemoteControl::RunCommand(const std::vector<std::string>& args) {
  OneShotTimer limit(TimerService::instance(), commandTimeout_, [this] { (void)Kill(); });
  if (auto f = rrdtoolFmtArgs(argBuf_, args); !f) return f;
  if (auto w = writeAll(inp_.get(), argBuf_, wake_.get()); !w) return w;
  auto r = readReply(&OnStdout);
  if (r || !brokenDaemonConnection(r.error())) return r;
  // rrdtool writes a command's output only once it succeeded, so nothing
  // reached OnStdout; the same line again goes over a new connection.
  if (auto w = writeAll(inp_.get(), argBuf_, wake_.get()); !w) return w;
  return readReply(&OnStdout);
}

namespace {

// The line RunCommand({"pwd"}) writes, without formatting it.
constexpr std::string_view kPwdLine = "pwd\n";

}  // namespace

Result<> RemoteControl::CheckHealth() {
  // The reply is read straight from the line reader and its output line
  // dropped.
  OneShotTimer limit(TimerService::instance(), commandTimeout_, [this] { (void)Kill(); });
  if (auto w = writeAll(inp_.get(), kPwdLine, wake_.get()); !w) return w;
  return readReply(nullptr);
}

Result<> RemoteControl::BeginCommand(const std::vector<std::string>& args, std::string* out) {
  if (auto f = rrdtoolFmtArgs(argBuf_, args); !f) return f;
  line_ = argBuf_;
  written_ = 0;
  out_ = out;
  resendAllowed_ = true;
  outcome_ = {};
  return {};
}

void RemoteControl::BeginHealthCheck() {
  line_ = kPwdLine;
  written_ = 0;
  out_ = nullptr;
  resendAllowed_ = false;
  outcome_ = {};
}

RemoteControl::Step RemoteControl::Advance() {
  auto end = [this](Result<> r) {
    outcome_ = std::move(r);
    return Step::done;
  };
  // Writing: as writeAll with the wake as its gate, returning where it
  // would wait.
  auto all = writeSome(inp_.get(), line_, written_, wake_.get());
  if (!all) return end(std::unexpected(all.error()));
  if (!*all) return Step::write;
  // Reading: as readReply.
  for (;;) {
    auto line = scanner_->tryNext();
    if (!line) return end(fail("unable to read rrdtool command output: " + line.error().message));
    if (!*line) {
      if (scanner_->wouldBlock()) return Step::read;
      return end(fail("unexpected end of command output"));
    }
    std::string_view l = **line;
    if (l.starts_with("OK ")) {
      answered_ = true;
      return end({});
    }
    if (l.starts_with("ERROR: ")) {
      answered_ = true;
      Error e{std::string(l)};
      if (!resendAllowed_ || !brokenDaemonConnection(e)) return end(std::unexpected(std::move(e)));
      // As RunCommand: the same line once more, over rrdtool's new
      // connection.
      resendAllowed_ = false;
      written_ = 0;
      return Advance();
    }
    if (out_ != nullptr) out_->append(l);
  }
}

void RemoteControl::FollowCaller() {
  if (!answered_ || !mayFollow_ || closed_) return;
  int cpu = ::sched_getcpu();
  if (cpu < 0 || cpu >= CPU_SETSIZE || cpu == cpu_) return;
  // Only CPUs this server gave: those the child started with, or the one of
  // the last move. Any other set was chosen for it (a launch command such
  // as "taskset -c 0-1 rrdtool") and stays.
  cpu_set_t now;
  if (::sched_getaffinity(pid(), sizeof now, &now) != 0) return;
  bool ours = cpu_ < 0 ? CPU_EQUAL(&now, &started_) : CPU_COUNT(&now) == 1 && CPU_ISSET(cpu_, &now);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (!ours || ::sched_setaffinity(pid(), sizeof one, &one) != 0) {
    mayFollow_ = false;
    return;
  }
  cpu_ = cpu;
}

Result<> RemoteControl::Close() {
  if (closed_) return *closed_;
  // Only the owner closes its descriptors; the child sees end-of-stream.
  scanner_.reset();
  inp_.reset();
  outp_.reset();
  Result<> outcome;
  {
    OneShotTimer limit(TimerService::instance(), commandTimeout_, [this] { (void)Kill(); });
    auto st = cmd_.wait();
    if (!st) {
      outcome = std::unexpected(st.error());
    } else if (!st->success()) {
      outcome = fail(st->text());
    }
  }
  bound_.reset();
  closed_ = outcome;
  return outcome;
}

}  // namespace tarvex::rrdtool
