#include "rrdtool/pooled_run.hpp"

#include <utility>

namespace tarvex::rrdtool {

PooledRun::~PooledRun() {
  // A run abandoned half-way (its caller went away) still gives its child
  // back; the next Get's check finds out whether it is usable.
  if (rc_) pool_.Recycle(std::move(rc_));
}

void PooledRun::startExchange() {
  auto limit = rc_->commandTimeout();
  auto now = Clock::now();
  deadline_ = limit >= Clock::time_point::max() - now
                  ? Clock::time_point::max()
                  : now + std::chrono::duration_cast<Clock::duration>(limit);
}

int PooledRun::fd() const {
  return waiting_ == RemoteControl::Step::write ? rc_->writeFd() : rc_->readFd();
}

void PooledRun::Expire() {
  if (rc_) (void)rc_->Kill();
}

PooledRun::Next PooledRun::giveBack() {
  rc_ = pool_.Keep(std::move(rc_));
  if (rc_) {
    state_ = State::closing;
    return Next::blocking;
  }
  state_ = State::done;
  return Next::done;
}

PooledRun::Next PooledRun::Advance() {
  auto wait = [this](RemoteControl::Step s) {
    waiting_ = s;
    return s == RemoteControl::Step::read ? Next::read : Next::write;
  };
  for (;;) {
    switch (state_) {
      case State::start: {
        auto idle = pool_.TakeIdle();
        if (!idle) {
          result_ = std::unexpected(idle.error());
          state_ = State::done;
          continue;
        }
        if (!*idle) {
          state_ = State::fresh;
          return Next::blocking;
        }
        rc_ = std::move(*idle);
        rc_->BeginHealthCheck();
        startExchange();
        state_ = State::check;
        continue;
      }
      case State::check: {
        auto s = rc_->Advance();
        if (s != RemoteControl::Step::done) return wait(s);
        if (!rc_->Outcome()) {
          state_ = State::replace;
          return Next::blocking;
        }
        result_ = std::string();
        if (auto b = rc_->BeginCommand(args_, &*result_); !b) {
          result_ = std::unexpected(b.error());
          return giveBack();
        }
        startExchange();
        state_ = State::command;
        continue;
      }
      case State::command: {
        auto s = rc_->Advance();
        if (s != RemoteControl::Step::done) return wait(s);
        if (!rc_->Outcome()) result_ = std::unexpected(rc_->Outcome().error());
        return giveBack();
      }
      case State::fresh:
      case State::replace:
      case State::closing:
        // RunBlocking() was not called; nothing can go on without it.
        return Next::blocking;
      case State::done: return Next::done;
    }
  }
}

void PooledRun::RunBlocking() {
  switch (state_) {
    case State::replace:
      // As Get: the failed child is closed (and reaped), no other idle
      // child is tried, and the command runs on a fresh one.
      (void)rc_->Close();
      rc_.reset();
      [[fallthrough]];
    case State::fresh: {
      auto rc = pool_.StartChild();
      if (!rc) {
        result_ = std::unexpected(rc.error());
        state_ = State::done;
        return;
      }
      result_ = pool_.RunOn(std::move(*rc), args_);
      state_ = State::done;
      return;
    }
    case State::closing:
      (void)rc_->Close();
      rc_.reset();
      state_ = State::done;
      return;
    default: return;
  }
}

}  // namespace tarvex::rrdtool
