// A child's run as coroutines on its loop. A time limit only signals the
// child (and, with interrupt(), ends the reads under way): the run alone
// closes its descriptors, after the waits on them have ended.
#include "process/child_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tarvex::process {

namespace {

// The most one read takes.
constexpr size_t kChunk = 65536;
// The slice of a worker's poll for a child's exit that the loop cannot
// watch.
constexpr int kExitPollMs = 10;

}  // namespace

void ChildRun::KeptText::add(const char* p, size_t n) {
  total_ += n;
  size_t h = std::min(n, kErrorsKept - head_.size());
  head_.append(p, h);
  p += h;
  n -= h;
  if (n == 0) return;
  if (n >= kErrorsKept) {  // only the last kErrorsKept bytes of this chunk can stay
    p += n - kErrorsKept;
    n = kErrorsKept;
  }
  tail_.append(p, n);
  if (tail_.size() > 2 * kErrorsKept) tail_.erase(0, tail_.size() - kErrorsKept);
}

std::string ChildRun::KeptText::text() const {
  std::string_view tail(tail_);
  if (tail.size() > kErrorsKept) tail.remove_prefix(tail.size() - kErrorsKept);
  std::string t = head_;
  uint64_t omitted = total_ - head_.size() - tail.size();
  if (omitted > 0) {
    t += "\n... omitting ";
    t += std::to_string(omitted);
    t += " bytes ...\n";
  }
  t.append(tail);
  return t;
}

ChildRun::ChildRun(Loop& loop, Launch what) : loop_(&loop), what_(std::move(what)) {}

ChildRun::~ChildRun() = default;

Result<> ChildRun::open() {
  if (opened_) return fail("process run already opened");
  opened_ = true;
  // A pipe of the child's: the server's end (ours) non-blocking.
  auto pipeFor = [](Fd& read, Fd& write, Fd& ours) -> Result<> {
    auto p = makePipe();
    if (!p) return std::unexpected(p.error());
    read = std::move(p->first);
    write = std::move(p->second);
    return setNonBlocking(ours.get(), true);
  };
  if (what_.WriteInput) {
    if (auto r = pipeFor(inRead_, inWrite_, inWrite_); !r) return r;
  }
  if (what_.ReadOutput) {
    if (auto r = pipeFor(outRead_, outWrite_, outRead_); !r) return r;
    if (what_.OutputPipeSize > 0) {
      (void)::fcntl(outRead_.get(), F_SETPIPE_SZ, what_.OutputPipeSize);
    }
  }
  if (what_.KeepErrors) {
    if (auto r = pipeFor(errRead_, errWrite_, errRead_); !r) return r;
  }
  return {};
}

Task<Result<>> ChildRun::start() {
  if (!opened_ || started_) co_return fail("process run not ready to start");
  Fd nullIn;
  if (!what_.WriteInput) {
    auto n = openNullDevice(O_RDONLY);
    if (!n) co_return std::unexpected(n.error());
    nullIn = std::move(*n);
  }
  Fd nullOut;
  if (!what_.ReadOutput || !what_.KeepErrors) {
    auto n = openNullDevice(O_WRONLY);
    if (!n) co_return std::unexpected(n.error());
    nullOut = std::move(*n);
  }
  SpawnOptions how{std::move(what_.Argv), what_.WriteInput ? inRead_.get() : nullIn.get(),
                   what_.ReadOutput ? outWrite_.get() : nullOut.get(),
                   what_.KeepErrors ? errWrite_.get() : nullOut.get()};
  how.IgnoreSigpipe = what_.IgnoreSigpipe;
  // posix_spawn returns once the program has been executed: a worker's
  // wait. The child is taken over on the loop's thread, after it.
  Result<Child> started = fail("unable to start a process");
  co_await loop_->offload([&] { started = spawnProcess(how); });
  if (!started) co_return std::unexpected(started.error());
  child_ = std::move(*started);
  started_ = true;
  // Only the child keeps its ends: its exit ends the reads and fails the
  // writes.
  inRead_.reset();
  outWrite_.reset();
  errWrite_.reset();
  if (killed_) (void)child_.signal(SIGKILL);  // the limit passed while it started
  if (what_.KeepErrors && !interrupted_) {
    auto w = loop_->watch(errRead_.get());
    if (!w) {
      (void)failed(w.error());
      kill();
      co_return Result<>{};
    }
    errWatch_ = std::move(*w);
    drain_ = drainErrors();
    drain_.start();
  }
  co_return Result<>{};
}

Result<> ChildRun::moveTo(Loop& loop) {
  if (loop_ != nullptr) park();
  loop_ = &loop;
  limit_.reset();
  std::unique_ptr<Watch> kept;
  if (kept_) kept = kept_->resume(loop);
  kept_.reset();  // kept elsewhere: ended before it is registered here
  if (kept || !outRead_.valid()) {
    outWatch_ = std::move(kept);
    return {};
  }
  auto w = loop.watch(outRead_.get());
  if (!w) return std::unexpected(w.error());
  outWatch_ = std::move(*w);
  return {};
}

void ChildRun::park() {
  limit_.reset();
  inWatch_.reset();
  if (loop_ != nullptr && outWatch_) kept_ = loop_->keep(std::move(outWatch_));
  outWatch_.reset();
  loop_ = nullptr;
}

void ChildRun::killAfter(std::chrono::nanoseconds limit) {
  limitInterrupts_ = false;
  if (!limit_) limit_ = loop_->deadline([this] { limitInterrupts_ ? interrupt() : kill(); });
  limit_->after(limit);
}

void ChildRun::interruptAfter(std::chrono::nanoseconds limit) {
  killAfter(limit);
  limitInterrupts_ = true;
}

void ChildRun::disarm() {
  if (limit_) limit_->at(Deadline::Clock::time_point::max());
}

void ChildRun::kill() {
  if (killed_) return;
  killed_ = true;
  if (child_.running()) (void)child_.signal(SIGKILL);
}

void ChildRun::interrupt() {
  interrupted_ = true;
  kill();
  if (inWatch_) inWatch_->cancel();
  if (outWatch_) outWatch_->cancel();
  if (errWatch_) errWatch_->cancel();
}

Task<Result<>> ChildRun::write(std::string_view bytes) {
  auto aborted = [] { return fail("write aborted: process killed"); };
  if (!inWrite_.valid()) co_return fail("process input not written");
  size_t written = 0;
  while (written < bytes.size()) {
    if (killed_) co_return aborted();
    ssize_t n = ::write(inWrite_.get(), bytes.data() + written, bytes.size() - written);
    if (n >= 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    // A kill breaks the pipe: the failure it caused reports the kill.
    if (killed_) co_return aborted();
    if (err != EAGAIN) co_return fail("write: " + errnoText(err));
    // The pipe is full (rare: a line larger than it): watched until the
    // run moves or parks.
    if (!inWatch_) {
      auto w = loop_->watch(inWrite_.get());
      if (!w) co_return std::unexpected(w.error());
      inWatch_ = std::move(*w);
    }
    co_await inWatch_->writable();
  }
  co_return Result<>{};
}

void ChildRun::closeStreams() {
  inWatch_.reset();
  outWatch_.reset();
  kept_.reset();
  lines_.reset();
  inWrite_.reset();
  outRead_.reset();
}

std::unexpected<Error> ChildRun::failed(Error e) {
  if (!failure_) failure_ = e;
  return std::unexpected(std::move(e));
}

Result<Watch*> ChildRun::output() {
  if (!outRead_.valid()) return fail("process output not read");
  if (!outWatch_) {
    auto w = loop_->watch(outRead_.get());
    if (!w) return std::unexpected(w.error());
    outWatch_ = std::move(*w);
  }
  return outWatch_.get();
}

LineReader& ChildRun::reader() {
  if (!lines_) lines_.emplace();
  return *lines_;
}

Task<> ChildRun::more() {
  if (interrupted_) co_return;
  auto w = output();
  if (!w) {
    (void)failed(w.error());
    reader().received(-EIO);
    co_return;
  }
  reader().received(co_await (*w)->readSome(reader().space()));
}

Task<Result<std::optional<std::string_view>>> ChildRun::line() {
  if (!lines_ && outRead_.valid()) lines_.emplace();
  for (;;) {
    if (interrupted_) co_return fail(std::string(kReadInterrupted));
    auto w = output();
    if (!w) co_return failed(w.error());
    auto held = lines_->held();
    if (!held) co_return failed(held.error());
    if (*held || !lines_->needsBytes()) co_return *held;
    // A cancelled read records nothing; the check above then ends it.
    lines_->received(co_await (*w)->readSome(lines_->space()));
  }
}

Task<Result<>> ChildRun::readAll(Body& out) {
  auto w = output();
  if (!w) co_return failed(w.error());
  outChunk_.resize(kChunk);
  for (;;) {
    if (interrupted_) co_return fail(std::string(kReadInterrupted));
    ssize_t n = co_await (*w)->readSome({outChunk_.data(), kChunk});
    if (n > 0) out.append(outChunk_.data(), static_cast<size_t>(n));
    if (n == 0) co_return Result<>{};
    if (n < 0 && n != -ECANCELED) {
      co_return failed(Error{"read: " + errnoText(static_cast<int>(-n))});
    }
  }
}

Task<> ChildRun::drainErrors() {
  errChunk_.resize(kChunk);
  while (!interrupted_) {
    ssize_t n = co_await errWatch_->readSome({errChunk_.data(), kChunk});
    if (n > 0) {
      errors_.add(errChunk_.data(), static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (n != -ECANCELED) {
      (void)failed(Error{"read: " + errnoText(static_cast<int>(-n))});
      kill();
      break;
    }
  }
}

Task<Result<ExitStatus>> ChildRun::finish() {
  if (finished_) co_return *finished_;
  if (!started_) co_return fail("process not started");
  if (drain_.valid()) co_await drain_;
  // The pidfd turns readable once the child has exited (killed at the
  // limit, it exits then). Where the loop cannot watch it, a worker polls it
  // in short slices and the loop serves between them, the limit armed, so
  // the reap below never blocks the loop.
  if (auto exited = loop_->watch(child_.pidfd())) {
    co_await (*exited)->readable();
  } else {
    while (!child_.exited()) {
      co_await loop_->offload([fd = child_.pidfd()] {
        pollfd p{fd, POLLIN, 0};
        (void)::poll(&p, 1, kExitPollMs);
      });
    }
  }
  limit_.reset();
  auto st = child_.wait();
  if (failure_) {
    finished_ = std::unexpected(*failure_);
  } else {
    finished_ = std::move(st);
  }
  co_return *finished_;
}

Task<Result<ExitStatus>> ChildRun::stop() {
  if (!finished_ && child_.running()) (void)child_.signal(SIGTERM);
  co_return co_await finish();
}

}  // namespace tarvex::process
