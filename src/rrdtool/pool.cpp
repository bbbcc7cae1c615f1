// The pool of remote-control children and the pooled call. A reused child
// answers "pwd" before it is handed out, in lockstep with the command that
// follows; a fresh child is handed out unchecked.
#include "rrdtool/pool.hpp"

#include <utility>

#include "core/poll_loop.hpp"

namespace tarvex::rrdtool {

namespace {

constexpr int64_t kDefaultMaxSize = 8;
constexpr std::chrono::nanoseconds kDefaultAttritionDelay = std::chrono::seconds(300);

}  // namespace

RemoteControlPool::RemoteControlPool(const std::shared_ptr<CancelSignal>& ctx, PoolOptions opts)
    : ctx_(CancelSignal::derive(ctx)) {
  if (opts.AttritionDelay == std::chrono::nanoseconds::zero()) {
    opts.AttritionDelay = kDefaultAttritionDelay;
  }
  if (opts.MaxSize <= 0) opts.MaxSize = kDefaultMaxSize;
  opts_ = std::move(opts);
  workerStop_ = CancelSignal::onRaise(ctx_, [this] {
    {
      std::lock_guard lock(workerMu_);
      stopWorker_ = true;
    }
    workerWake_.notify_all();
  });
  worker_ = std::thread([this] { attritionWorker(); });
}

std::unique_ptr<RemoteControlPool> NewPool(const std::shared_ptr<CancelSignal>& ctx,
                                           PoolOptions opts) {
  return std::unique_ptr<RemoteControlPool>(new RemoteControlPool(ctx, std::move(opts)));
}

RemoteControlPool::~RemoteControlPool() { Close(); }

Result<std::unique_ptr<RemoteControl>> RemoteControlPool::StartChild() {
  return StartRemoteControl(ctx_, opts_.RemoteControlOptions);
}

Result<std::unique_ptr<RemoteControl>> RemoteControlPool::takeIdle() {
  if (ctx_->raised()) return fail("rrd tool pool closed");
  // Set to 1; written only when 0, so concurrent Gets do not contend for it.
  if (attritionMarker_.load(std::memory_order_relaxed) == 0) attritionMarker_.exchange(1);
  std::unique_ptr<RemoteControl> rc;
  {
    std::lock_guard lock(rrdToolFreeListLock_);
    if (!rrdToolFreeList_.empty()) {
      rc = std::move(rrdToolFreeList_.front());
      rrdToolFreeList_.pop_front();
    }
  }
  if (rc) rc->OnStdout = nullptr;
  return rc;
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
  // posix_spawn waits until the shell has been executed: a worker's wait.
  Result<std::unique_ptr<RemoteControl>> fresh = nullptr;
  co_await loop.offload([this, &fresh] { fresh = StartChild(); });
  if (!fresh) co_return fresh;
  if (auto a = (*fresh)->Attach(loop); !a) {
    (void)co_await (*fresh)->CloseOn(loop);
    co_return std::unexpected(a.error());
  }
  co_return fresh;
}

std::unique_ptr<RemoteControl> RemoteControlPool::keep(std::unique_ptr<RemoteControl> rc) {
  if (!rc) return nullptr;
  rc->Detach();
  std::lock_guard lock(rrdToolFreeListLock_);
  if (!closed_ && rrdToolFreeList_.size() < static_cast<uint64_t>(opts_.MaxSize)) {
    rrdToolFreeList_.push_back(std::move(rc));
  }
  return rc;
}

Task<> RemoteControlPool::GiveBack(Loop& loop, std::unique_ptr<RemoteControl> rc) {
  // Parked: the loop keeps its registration for the next hand-out there.
  if (rc) rc->Park();
  // Closed outside the lock: the wait for the child may take up to its time
  // limit and need not hold up Get and GiveBack.
  if (auto left = keep(std::move(rc))) (void)co_await left->CloseOn(loop);
}

void RemoteControlPool::Recycle(std::unique_ptr<RemoteControl> rc) {
  if (auto left = keep(std::move(rc))) (void)left->Close();
}

Task<Result<Body>> RemoteControlPool::Run(Loop& loop, const std::vector<std::string>& args,
                                          LineEnds* ends) {
  auto rc = co_await Get(loop);
  if (!rc) co_return std::unexpected(rc.error());
  Body out;
  Result<> r = co_await (*rc)->Command(args, &out, ends);
  co_await GiveBack(loop, std::move(*rc));
  if (!r) co_return std::unexpected(r.error());
  co_return out;
}

Result<std::unique_ptr<RemoteControl>> RemoteControlPool::Get() {
  PollLoop here;
  auto rc = here.run(Get(here));
  if (rc) (*rc)->Detach();
  return rc;
}

Result<Body> RemoteControlPool::Run(const std::vector<std::string>& args) {
  PollLoop here;
  return here.run(Run(here, args));
}

void RemoteControlPool::Close() {
  ctx_->raise();  // kills every bound child and stops the worker
  std::list<std::unique_ptr<RemoteControl>> idle;
  {
    std::lock_guard lock(rrdToolFreeListLock_);
    closed_ = true;
    idle.swap(rrdToolFreeList_);
  }
  {
    std::lock_guard lock(closeMu_);  // one joiner, however many Close calls
    if (worker_.joinable()) worker_.join();
  }
  for (auto& rc : idle) (void)rc->Close();
}

size_t RemoteControlPool::idleCount() {
  std::lock_guard lock(rrdToolFreeListLock_);
  return rrdToolFreeList_.size();
}

// The attrition worker (own thread): after each period in which Get was not
// called, stops the child idle longest.
void RemoteControlPool::attritionWorker() {
  using Clock = std::chrono::steady_clock;
  const auto period = opts_.AttritionDelay;
  std::unique_lock lock(workerMu_);
  if (period < std::chrono::nanoseconds::zero()) {
    workerWake_.wait(lock, [this] { return stopWorker_; });
    return;
  }
  auto after = [&](Clock::time_point from) {
    if (period >= Clock::time_point::max() - from) return Clock::time_point::max();
    return from + std::chrono::duration_cast<Clock::duration>(period);
  };
  auto tick = after(Clock::now());
  for (;;) {
    // Far ticks are re-checked daily rather than handed to the wait's clock
    // arithmetic.
    auto now = Clock::now();
    auto limit = now + std::chrono::hours(24);
    if (workerWake_.wait_until(lock, tick < limit ? tick : limit, [this] { return stopWorker_; })) {
      return;
    }
    now = Clock::now();
    if (now < tick) continue;
    tick = after(tick);
    if (tick <= now) tick = after(now);  // missed ticks are dropped
    lock.unlock();
    if (attritionMarker_.exchange(0) == 0) {
      std::unique_ptr<RemoteControl> rc;
      {
        std::lock_guard freeLock(rrdToolFreeListLock_);
        if (!rrdToolFreeList_.empty()) {
          rc = std::move(rrdToolFreeList_.front());
          rrdToolFreeList_.pop_front();
        }
      }
      if (rc) (void)rc->Close();
    }
    lock.lock();
  }
}

}  // namespace tarvex::rrdtool
