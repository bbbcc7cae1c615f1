// The pool of remote-control children and the pooled call. A reused child
// answers "pwd" before it is handed out, in lockstep with the command that
// follows; a fresh child is handed out unchecked.
#include "rrdtool/pool.hpp"

#include <utility>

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

std::unique_ptr<RemoteControlPool> NewPool(std::shared_ptr<CancelSignal> ctx, PoolOptions opts) {
  return std::make_unique<RemoteControlPool>(ctx, std::move(opts));
}

RemoteControlPool::~RemoteControlPool() { Close(); }

Result<std::unique_ptr<RemoteControl>> RemoteControlPool::StartChild() {
  return StartRemoteControl(ctx_, opts_.RemoteControlOptions);
}

Result<std::unique_ptr<RemoteControl>> RemoteControlPool::TakeIdle() {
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
  if (rc) {
    rc->OnStdout = nullptr;
    rc->FollowCaller();
  }
  return rc;
}

Result<std::unique_ptr<RemoteControl>> RemoteControlPool::Get() {
  auto rc = TakeIdle();
  if (!rc) return rc;
  if (!*rc) return StartChild();
  if ((*rc)->CheckHealth()) return rc;
  // Also reaps a child that died or was killed. No other idle child is tried.
  (void)(*rc)->Close();
  rc->reset();
  return StartChild();
}

std::unique_ptr<RemoteControl> RemoteControlPool::Keep(std::unique_ptr<RemoteControl> rc) {
  if (!rc) return nullptr;
  std::lock_guard lock(rrdToolFreeListLock_);
  if (!closed_ && rrdToolFreeList_.size() < static_cast<uint64_t>(opts_.MaxSize)) {
    rrdToolFreeList_.push_back(std::move(rc));
  }
  return rc;
}

void RemoteControlPool::Recycle(std::unique_ptr<RemoteControl> rc) {
  // Closed outside the lock: the wait for the child may take up to its time
  // limit and need not hold up Get and Recycle.
  if (auto left = Keep(std::move(rc))) (void)left->Close();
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

Result<std::string> RemoteControlPool::Run(const std::vector<std::string>& args) {
  auto rc = Get();
  if (!rc) return std::unexpected(rc.error());
  return RunOn(std::move(*rc), args);
}

Result<std::string> RemoteControlPool::RunOn(std::unique_ptr<RemoteControl> rc,
                                             const std::vector<std::string>& args) {
  std::string out;
  rc->OnStdout = [&out](std::string_view line) { out.append(line); };
  Result<> r = rc->RunCommand(args);
  // The collector refers to this frame; it must not outlive it.
  rc->OnStdout = nullptr;
  Recycle(std::move(rc));
  if (!r) return std::unexpected(r.error());
  return out;
}

}  // namespace tarvex::rrdtool
