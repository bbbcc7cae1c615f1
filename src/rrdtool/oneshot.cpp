// One-shot rrdtool runs through the shell, as one coroutine on the loop of
// the request: both streams are read as they become readable, the exit is
// awaited through the pidfd, and the one time limit kills the child.
#include "rrdtool/oneshot.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>

#include "core/os.hpp"
#include "core/poll_loop.hpp"
#include "process/process.hpp"

namespace tarvex::rrdtool {

namespace {

bool isPlainShellByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("_@%+=:,./-").find(static_cast<char>(c)) != std::string_view::npos;
}

// Standard error kept to its first and last kKeep bytes.
class BoundedText {
 public:
  static constexpr size_t kKeep = 32768;

  void add(const char* p, size_t n) {
    total_ += n;
    size_t h = std::min(n, kKeep - head_.size());
    head_.append(p, h);
    p += h;
    n -= h;
    if (n == 0) return;
    if (n >= kKeep) {  // only the last kKeep bytes of this chunk can stay
      p += n - kKeep;
      n = kKeep;
    }
    tail_.append(p, n);
    if (tail_.size() > 2 * kKeep) tail_.erase(0, tail_.size() - kKeep);
  }

  bool empty() const { return total_ == 0; }

  std::string text() const {
    std::string_view tail(tail_);
    if (tail.size() > kKeep) tail.remove_prefix(tail.size() - kKeep);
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

 private:
  std::string head_;
  std::string tail_;  // holds at most 2*kKeep; its last kKeep bytes count
  uint64_t total_ = 0;
};

using Clock = std::chrono::steady_clock;

// The capacity asked for the standard output pipe: large enough for most
// images, so that rrdtool writes its whole image and exits without waiting
// for this thread to drain the default 64 KiB first.
constexpr int kOutputPipeSize = 256 * 1024;

Clock::time_point deadlineAfter(std::chrono::nanoseconds d) {
  auto now = Clock::now();
  if (d >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

}  // namespace

std::string shellQuote(std::string_view word) {
  if (word.empty()) return "''";
  if (std::all_of(word.begin(), word.end(),
                  [](char c) { return isPlainShellByte(static_cast<unsigned char>(c)); })) {
    return std::string(word);
  }
  std::string q = "'";
  for (char c : word) {
    if (c == '\'') {
      q += "'\"'\"'";
    } else {
      q += c;
    }
  }
  q += '\'';
  return q;
}

std::string shellCommandString(std::string_view rrdtoolCommand,
                               const std::vector<std::string>& args) {
  std::string s(rrdtoolCommand);
  for (const std::string& a : args) {
    s += ' ';
    s += shellQuote(a);
  }
  return s;
}

namespace {

constexpr size_t kChunk = 65536;

// Reads the stream into buf, handing what came to add, until its end; a read failure
// is recorded as the run's failure (the first one counts) and kills the
// child, as the end of the stream would not come otherwise.
template <typename Add>
Task<> drain(Watch& stream, std::string& buf, Add add, std::optional<Error>& failure,
             const std::function<void()>& kill) {
  for (;;) {
    size_t old = buf.size();
    buf.resize(old + kChunk);
    ssize_t n = co_await stream.readSome({buf.data() + old, kChunk});
    buf.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0) {
      add(buf);
      continue;
    }
    if (n < 0) {
      if (!failure) failure = Error{"read: " + errnoText(static_cast<int>(-n))};
      kill();
    }
    co_return;
  }
}

}  // namespace

Task<Result<std::string>> RunOneShot(Loop& loop, RunOptions opts, std::vector<std::string> args) {
  if (opts.Timeout <= std::chrono::nanoseconds::zero()) {
    co_return fail("rrdtool timeout is not positive");
  }
  const auto deadline = deadlineAfter(opts.Timeout);

  auto in = process::openNullDevice(O_RDONLY);
  if (!in) co_return std::unexpected(in.error());
  auto out = process::makePipe();
  if (!out) co_return std::unexpected(out.error());
  // Best effort: refused (the user's pipe memory limit), the pipe keeps its
  // default capacity and the output is only drained in more steps.
  (void)::fcntl(out->first.get(), F_SETPIPE_SZ, kOutputPipeSize);
  auto err = process::makePipe();
  if (!err) co_return std::unexpected(err.error());
  for (int fd : {out->first.get(), err->first.get()}) {
    if (auto nb = process::setNonBlocking(fd, true); !nb) co_return std::unexpected(nb.error());
  }
  process::SpawnOptions spec{{opts.Shell, "-c", shellCommandString(opts.RRDToolCommand, args)},
                             in->get(),
                             out->second.get(),
                             err->second.get()};
  // posix_spawn returns once the shell has been executed: a worker's wait.
  Result<process::Child> child = fail("unable to start " + opts.Shell);
  co_await loop.offload([&] { child = process::spawnProcess(spec); });
  if (!child) co_return std::unexpected(child.error());
  in->reset();
  out->second.reset();
  err->second.reset();
  Fd outR = std::move(out->first);
  Fd errR = std::move(err->first);

  auto outW = loop.watch(outR.get());
  if (!outW) co_return std::unexpected(outW.error());  // the child is killed and reaped
  auto errW = loop.watch(errR.get());
  if (!errW) co_return std::unexpected(errW.error());

  bool killed = false;
  std::function<void()> kill = [&] {
    if (!killed) (void)child->signal(SIGKILL);
    killed = true;
  };
  // At the limit the child is killed; its streams are still read to their
  // end, and it is reaped after that.
  auto limit = loop.deadline(kill);
  limit->at(deadline);

  std::string stdoutText;
  std::string chunk;  // standard error arrives here before BoundedText keeps it
  BoundedText stderrText;
  std::optional<Error> failure;
  // Both streams together: standard error in a task of its own.
  Task<> errors = drain(
      **errW, chunk,
      [&](std::string& c) {
        stderrText.add(c.data(), c.size());
        c.clear();
      },
      failure, kill);
  errors.start();
  co_await drain(
      **outW, stdoutText, [](std::string&) {}, failure, kill);
  co_await errors;

  if (auto exited = loop.watch(child->pidfd())) co_await (*exited)->readable();
  limit.reset();
  auto st = child->wait();
  if (failure) co_return std::unexpected(*failure);
  if (!st) co_return std::unexpected(st.error());
  if (st->success()) co_return stdoutText;
  if (!stderrText.empty()) co_return fail(stderrText.text());
  co_return fail(st->text());
}

Result<std::string> RunOneShot(const RunOptions& opts, const std::vector<std::string>& args) {
  PollLoop here;
  return here.run(RunOneShot(here, opts, args));
}

}  // namespace tarvex::rrdtool
