#include "core/poll_loop.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tarvex {

class PollLoop::PollWatch final : public Watch {
 public:
  PollWatch(PollLoop& loop, int fd) : loop_(loop), fd_(fd) { loop_.watches_.push_back(this); }
  ~PollWatch() override {
    std::erase(loop_.watches_, this);
    for (size_t i = loop_.readyAt_; i < loop_.ready_.size(); ++i) {
      // Blanked and not erased, so that readyAt_ and the order of the other entries hold; turn()
      // skips an entry without a task.
      if (loop_.ready_[i].from == this) loop_.ready_[i] = {};
    }
  }

  void cancel() override {
    if (op_ == nullptr) return;
    // A cancelled read reports -ECANCELED, the other kinds 0, where a ready descriptor would give
    // them 1.
    finish(op_->kind == Kind::read ? -ECANCELED : 0);
  }

  // The poll events of the pending wait; 0 when none.
  short events() const {
    if (op_ == nullptr) return 0;
    return op_->kind == Kind::writable ? POLLOUT : POLLIN;
  }
  int fd() const { return fd_; }

  // The descriptor polled ready: completes the wait unless a read finds
  // nothing after all.
  void ready() {
    if (op_->kind != Kind::read) return finish(1);
    for (;;) {
      ssize_t n = ::read(fd_, op_->buf.data(), op_->buf.size());
      if (n >= 0) return finish(n);
      if (errno == EINTR) continue;
      // The wait stays pending, and a later round polls the descriptor again.
      if (errno == EAGAIN) return;
      return finish(-errno);
    }
  }

 protected:
  bool start(Op& op) override {
    op_ = &op;
    return false;
  }

 private:
  void finish(ssize_t result) {
    op_->result = result;
    loop_.ready_.push_back({op_->waiter, this});
    op_ = nullptr;
  }

  PollLoop& loop_;
  int fd_;
  Op* op_ = nullptr;
};

class PollLoop::PollDeadline final : public Deadline {
 public:
  PollDeadline(PollLoop& loop, std::function<void()> fn) : loop_(loop), fn_(std::move(fn)) {
    loop_.deadlines_.push_back(this);
  }
  ~PollDeadline() override { std::erase(loop_.deadlines_, this); }
  void at(Clock::time_point when) override { when_ = when; }
  Clock::time_point when() const { return when_; }
  void fire() {
    // Disarmed before the action runs, so that the action can arm the deadline again through at()
    // without having the new time overwritten.
    when_ = Clock::time_point::max();
    fn_();
  }

 private:
  PollLoop& loop_;
  std::function<void()> fn_;
  Clock::time_point when_ = Clock::time_point::max();
};

Result<std::unique_ptr<Watch>> PollLoop::watch(int fd) {
  return std::make_unique<PollWatch>(*this, fd);
}

std::unique_ptr<Deadline> PollLoop::deadline(std::function<void()> fn) {
  return std::make_unique<PollDeadline>(*this, std::move(fn));
}

void PollLoop::runOnWorker(std::move_only_function<void()> fn, std::coroutine_handle<> h) {
  fn();
  // Queued, not resumed here, so the task continues from turn() as it does after a descriptor's
  // wait.
  ready_.push_back({h});
}

void PollLoop::turn() {
  using Clock = Deadline::Clock;
  // Deadlines that are due run before a ready task, so that a task that is
  // always ready again (one that polls through a worker) cannot hold them
  // off.
  if (readyAt_ < ready_.size()) runDue(Clock::now());
  while (readyAt_ < ready_.size()) {
    auto h = ready_[readyAt_++].task;
    if (readyAt_ == ready_.size()) {
      ready_.clear();
      readyAt_ = 0;
    }
    if (h) {
      h.resume();
      return;
    }
  }
  auto nearest = Clock::time_point::max();
  for (auto* d : deadlines_) nearest = std::min(nearest, d->when());
  std::vector<pollfd>& fds = fds_;
  std::vector<PollWatch*>& polled = polled_;
  fds.clear();
  polled.clear();
  for (auto* w : watches_) {
    if (short ev = w->events(); ev != 0) {
      fds.push_back({w->fd(), ev, 0});
      polled.push_back(w);
    }
  }
  if (fds.empty() && nearest == Clock::time_point::max()) {
    // A task waits for nothing that can ever come: a fault of the caller.
    std::fputs("PollLoop: a task waits with nothing to wait for\n", stderr);
    std::abort();
  }
  int timeout = -1;
  if (nearest != Clock::time_point::max()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(nearest - Clock::now()).count();
    timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 86400000));
  }
  int n = ::poll(fds.data(), fds.size(), timeout);
  if (n > 0) {
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents != 0) polled[i]->ready();
    }
  }
  runDue(Clock::now());
}

void PollLoop::runDue(Deadline::Clock::time_point now) {
  // A deadline's action may arm or disarm others; each one that is due runs.
  for (size_t i = 0; i < deadlines_.size(); ++i) {
    if (deadlines_[i]->when() <= now) deadlines_[i]->fire();
  }
}

}  // namespace tarvex
