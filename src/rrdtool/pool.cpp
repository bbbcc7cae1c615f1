// The pool of remote-control children and the pooled call. A reused child
// answers "pwd" before it is handed out, in lockstep with the command that
// follows; a fresh child is handed out unchecked. What waits for a child's
// exit outside a request (attrition, surplus) runs on the pool's own loop.
#include "rrdtool/pool.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/log.hpp"
#include "core/poll_loop.hpp"
#include "process/process.hpp"

namespace tarvex::rrdtool {

namespace {

constexpr int64_t kDefaultMaxSize = 8;
constexpr std::chrono::nanoseconds kDefaultAttritionDelay = std::chrono::seconds(300);
constexpr auto kChurnWindow = std::chrono::seconds(60);

}  // namespace

RemoteControlPool::RemoteControlPool(PoolOptions opts) {
  if (opts.AttritionDelay == std::chrono::nanoseconds::zero()) {
    opts.AttritionDelay = kDefaultAttritionDelay;
  }
  if (opts.MaxSize <= 0) opts.MaxSize = kDefaultMaxSize;
  opts_ = std::move(opts);
}

Result<std::unique_ptr<RemoteControlPool>> NewPool(PoolOptions opts) {
  std::unique_ptr<RemoteControlPool> pool(new RemoteControlPool(std::move(opts)));
  auto wake = process::makePipe();
  if (!wake) return std::unexpected(wake.error());
  if (auto nb = process::setNonBlocking(wake->first.get(), true); !nb) {
    return std::unexpected(nb.error());
  }
  if (auto nb = process::setNonBlocking(wake->second.get(), true); !nb) {
    return std::unexpected(nb.error());
  }
  pool->wakeRead_ = std::move(wake->first);
  pool->wakeWrite_ = std::move(wake->second);
  RemoteControlPool* p = pool.get();
  pool->thread_ = std::thread([p] { p->thread(); });
  // The loop is set up before any child is started, so that its first
  // steps never meet the descriptors that a start takes.
  pool->serving_.wait();
  return pool;
}

RemoteControlPool::~RemoteControlPool() { Close(); }

RemoteControlPool::Second& RemoteControlPool::second(std::chrono::steady_clock::time_point now) {
  int64_t at = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  Second& s = seconds_[static_cast<size_t>(at % static_cast<int64_t>(seconds_.size()))];
  if (s.at != at) s = Second{.at = at};
  return s;
}

Result<std::unique_ptr<RemoteControl>> RemoteControlPool::takeIdle() {
  // Set to 1; written only when 0, so concurrent Gets do not contend for it.
  if (attritionMarker_.load(std::memory_order_relaxed) == 0) attritionMarker_.exchange(1);
  std::unique_ptr<RemoteControl> rc;
  {
    std::lock_guard lock(rrdToolFreeListLock_);
    if (closed_) return fail("rrd tool pool closed");
    Second& s = second(std::chrono::steady_clock::now());
    if (!rrdToolFreeList_.empty()) {
      rc = std::move(rrdToolFreeList_.front());
      rrdToolFreeList_.pop_front();
    } else {
      ++s.started;
    }
    ++inUse_;
    s.peak = std::max(s.peak, inUse_);
  }
  if (rc) rc->OnStdout = nullptr;
  return rc;
}

void RemoteControlPool::lost() {
  std::lock_guard lock(rrdToolFreeListLock_);
  --inUse_;
}

Task<Result<std::unique_ptr<RemoteControl>>> RemoteControlPool::startChild(Loop& loop) {
  auto fresh = co_await StartRemoteControl(loop, opts_.RemoteControlOptions);
  if (!fresh) lost();
  co_return fresh;
}

Task<Result<std::unique_ptr<RemoteControl>>> RemoteControlPool::Get(Loop& loop) {
  auto idle = takeIdle();
  if (!idle) co_return std::unexpected(idle.error());
  if (std::unique_ptr<RemoteControl> rc = std::move(*idle)) {
    if (rc->Attach(loop)) {
      if (co_await rc->HealthCheck()) co_return rc;
    }
    // Also reaps a child that died or was killed. No other idle child is
    // tried.
    (void)co_await rc->CloseOn(loop);
  }
  co_return co_await startChild(loop);
}

Result<std::unique_ptr<RemoteControl>> RemoteControlPool::Get() {
  PollLoop here;
  auto rc = here.run(Get(here));
  if (rc) (*rc)->Park();
  return rc;
}

void RemoteControlPool::Recycle(std::unique_ptr<RemoteControl> rc) {
  if (!rc) return;
  // Parked: its loop keeps the registration for the next hand-out there.
  rc->Park();
  bool handOff = false;
  {
    std::lock_guard lock(rrdToolFreeListLock_);
    --inUse_;
    if (closed_) {
      // The pool is closed: the child is closed here, outside the lock.
    } else if (rrdToolFreeList_.size() < static_cast<uint64_t>(opts_.MaxSize)) {
      rrdToolFreeList_.push_back(std::move(rc));
      return;
    } else {
      auto now = std::chrono::steady_clock::now();
      ++second(now).surplus;
      noteChurn(now);
      toClose_.push_back(std::move(rc));
      handOff = true;
    }
  }
  if (handOff) {
    // A full pipe already holds a wake-up.
    char b = 1;
    (void)!::write(wakeWrite_.get(), &b, 1);
    return;
  }
  (void)rc->Close();
}

void RemoteControlPool::noteChurn(std::chrono::steady_clock::time_point now) {
  if (churnLogged_ && now - lastChurnLine_ < kChurnWindow) return;
  int64_t nowS = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  int churning = 0;
  uint64_t started = 0, surplus = 0, peak = 0;
  for (const Second& s : seconds_) {
    if (s.at < 0 || s.at <= nowS - static_cast<int64_t>(seconds_.size())) continue;
    churning += s.started > 0 && s.surplus > 0;
    started += s.started;
    surplus += s.surplus;
    peak = std::max(peak, s.peak);
  }
  if (churning < kChurnSeconds) return;
  churnLogged_ = true;
  lastChurnLine_ = now;
  logf(
      "rrdtool pool too small: {} children started and {} closed as surplus in the last minute, "
      "up to {} in use at once; set rrdtool_pool_max_size (now {}) to at least {}",
      started, surplus, peak, opts_.MaxSize, peak);
}

Task<Result<Body>> RemoteControlPool::Run(Loop& loop, const std::vector<std::string>& args,
                                          LineEnds* ends) {
  auto rc = co_await Get(loop);
  if (!rc) co_return std::unexpected(rc.error());
  Body out;
  Result<> r = co_await (*rc)->Command(args, &out, ends);
  Recycle(std::move(*rc));
  if (!r) co_return std::unexpected(r.error());
  co_return out;
}

void RemoteControlPool::Close() {
  {
    std::lock_guard lock(rrdToolFreeListLock_);
    if (!closed_) {
      closed_ = true;
      for (auto& rc : rrdToolFreeList_) toClose_.push_back(std::move(rc));
      rrdToolFreeList_.clear();
    }
  }
  std::lock_guard lock(closeMu_);
  if (!thread_.joinable()) return;
  char b = 1;
  (void)!::write(wakeWrite_.get(), &b, 1);
  thread_.join();
}

size_t RemoteControlPool::IdleCount() {
  std::lock_guard lock(rrdToolFreeListLock_);
  return rrdToolFreeList_.size();
}

void RemoteControlPool::thread() {
  PollLoop loop;
  loop.run(serve(loop));
}

namespace {

// One child closed on the pool's loop: its pipes closed, its exit awaited
// (killed at its limit), reaped.
Task<> closeChild(Loop& loop, std::unique_ptr<RemoteControl> rc) {
  (void)co_await rc->CloseOn(loop);
}

}  // namespace

// The pool's loop: wakes for a tick of the attrition period or a byte on
// the wake-up pipe, closes what it was handed beside each other, and ends
// after Close() once those closes have ended.
Task<> RemoteControlPool::serve(Loop& loop) {
  using Clock = Deadline::Clock;
  auto wake = loop.watch(wakeRead_.get());
  if (!wake) {
    serving_.count_down();
    logf("rrdtool pool: unable to watch its wake-up pipe: {}", wake.error().message);
    co_return;
  }
  bool tickDue = false;
  auto tick = loop.deadline([&] {
    tickDue = true;
    (*wake)->cancel();
  });
  const auto period = opts_.AttritionDelay;
  auto next = Clock::time_point::max();
  auto arm = [&](Clock::time_point from) {
    next = period >= Clock::time_point::max() - from
               ? Clock::time_point::max()
               : from + std::chrono::duration_cast<Clock::duration>(period);
    tick->at(next);
  };
  if (period > std::chrono::nanoseconds::zero()) arm(Clock::now());

  std::list<Task<>> closing;
  auto close = [&](std::unique_ptr<RemoteControl> rc) {
    closing.push_back(closeChild(loop, std::move(rc)));
    closing.back().start();
  };
  char buf[64];
  serving_.count_down();
  for (bool stop = false; !stop;) {
    (void)co_await (*wake)->readSome(buf);
    if (tickDue) {
      tickDue = false;
      // Missed ticks are dropped.
      auto now = Clock::now();
      arm(next > now - std::chrono::duration_cast<Clock::duration>(period) ? next : now);
      if (attritionMarker_.exchange(0) == 0) {
        std::unique_ptr<RemoteControl> rc;
        {
          std::lock_guard lock(rrdToolFreeListLock_);
          if (!rrdToolFreeList_.empty()) {
            rc = std::move(rrdToolFreeList_.front());
            rrdToolFreeList_.pop_front();
          }
        }
        if (rc) close(std::move(rc));
      }
    }
    std::vector<std::unique_ptr<RemoteControl>> handed;
    {
      std::lock_guard lock(rrdToolFreeListLock_);
      handed.swap(toClose_);
      stop = closed_;
    }
    for (auto& rc : handed) close(std::move(rc));
    closing.remove_if([](const Task<>& t) { return t.done(); });
  }
  tick.reset();
  for (Task<>& t : closing) {
    if (!t.done()) co_await t;
  }
}

}  // namespace tarvex::rrdtool
