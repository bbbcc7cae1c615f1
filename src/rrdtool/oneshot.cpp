// One-shot rrdtool runs through the shell. The calling thread is the one that
// must act at the deadline, so the limit is the timeout of its poll: no timer.
#include "rrdtool/oneshot.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "core/os.hpp"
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

// Reads what is there; false at end-of-stream or on an error (then *err set).
bool readSome(int fd, std::string& dst, std::optional<Error>* err) {
  constexpr size_t kChunk = 65536;
  for (;;) {
    ssize_t n = 0;
    size_t old = dst.size();
    dst.resize_and_overwrite(old + kChunk, [&](char* p, size_t) {
      n = ::read(fd, p + old, kChunk);
      return old + static_cast<size_t>(std::max<ssize_t>(n, 0));
    });
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return true;
    if (!*err) *err = Error{"read: " + errnoText(errno)};
    return false;
  }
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

Result<std::string> RunOneShot(const RunOptions& opts, const std::vector<std::string>& args) {
  if (opts.Timeout <= std::chrono::nanoseconds::zero()) {
    return fail("rrdtool timeout is not positive");
  }
  const auto deadline = deadlineAfter(opts.Timeout);

  auto in = process::openNullDevice(O_RDONLY);
  if (!in) return std::unexpected(in.error());
  auto out = process::makePipe();
  if (!out) return std::unexpected(out.error());
  // Best effort: refused (the user's pipe memory limit), the pipe keeps its
  // default capacity and the output is only drained in more steps.
  (void)::fcntl(out->first.get(), F_SETPIPE_SZ, kOutputPipeSize);
  auto err = process::makePipe();
  if (!err) return std::unexpected(err.error());
  auto child = process::spawnProcess(
      process::SpawnSpec{{opts.Shell, "-c", shellCommandString(opts.RRDToolCommand, args)},
                         in->get(),
                         out->second.get(),
                         err->second.get()});
  if (!child) return std::unexpected(child.error());
  in->reset();
  out->second.reset();
  err->second.reset();
  Fd outR = std::move(out->first);
  Fd errR = std::move(err->first);

  std::string stdoutText;
  std::string chunk;  // standard error arrives here before BoundedText keeps it
  BoundedText stderrText;
  std::optional<Error> failure;
  bool killed = false;
  bool exited = false;
  auto kill = [&] {
    if (!killed) (void)child->signal(SIGKILL);
    killed = true;
  };

  // Ends when both streams are at end-of-stream and the child has exited.
  while (outR.valid() || errR.valid() || !exited) {
    pollfd fds[3];
    nfds_t n = 0;
    int outAt = -1, errAt = -1, pidAt = -1;
    if (outR.valid()) {
      outAt = static_cast<int>(n);
      fds[n++] = {outR.get(), POLLIN, 0};
    }
    if (errR.valid()) {
      errAt = static_cast<int>(n);
      fds[n++] = {errR.get(), POLLIN, 0};
    }
    if (!outR.valid() && !errR.valid()) {
      pidAt = static_cast<int>(n);
      fds[n++] = {child->pidfd(), POLLIN, 0};
    }
    timespec ts{};
    timespec* tsp = nullptr;
    if (!killed) {
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        kill();
        continue;
      }
      if (deadline != Clock::time_point::max()) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        ts.tv_sec = static_cast<time_t>(ns / 1000000000);
        ts.tv_nsec = static_cast<long>(ns % 1000000000);
        tsp = &ts;
      }
    }
    int ready = ::ppoll(fds, n, tsp, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      if (!failure) failure = Error{"poll: " + errnoText(errno)};
      kill();
      break;  // the child is still reaped below
    }
    if (ready == 0) continue;  // the deadline check above kills
    if (outAt >= 0 && fds[outAt].revents != 0 && !readSome(outR.get(), stdoutText, &failure)) {
      outR.reset();
    }
    if (errAt >= 0 && fds[errAt].revents != 0) {
      chunk.clear();
      bool open = readSome(errR.get(), chunk, &failure);
      stderrText.add(chunk.data(), chunk.size());
      if (!open) errR.reset();
    }
    if (pidAt >= 0 && fds[pidAt].revents != 0) exited = true;
    if (failure) kill();
  }

  auto st = child->wait();
  if (failure) return std::unexpected(*failure);
  if (!st) return std::unexpected(st.error());
  if (st->success()) return stdoutText;
  if (!stderrText.empty()) return fail(stderrText.text());
  return fail(st->text());
}

}  // namespace tarvex::rrdtool
