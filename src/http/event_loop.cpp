#include "http/event_loop.hpp"

#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "core/log.hpp"

namespace tarvex::http {

namespace {

// The clock the loop's waits are reckoned in: cheaper to read than the
// steady clock and never ahead of it, behind it by less than kCoarseTick. A
// wait reckoned in it ends a tick late at worst, never early.
constexpr auto kCoarseTick = std::chrono::milliseconds(20);

Deadline::Clock::time_point coarseNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return Deadline::Clock::time_point(std::chrono::duration_cast<Deadline::Clock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

constexpr uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr uint32_t kWriteEvents = EPOLLOUT | EPOLLHUP | EPOLLERR;

// The Watch users hold: its state stays with the loop until the events of
// the round in which it ended are handled.
class WatchHandle final : public Watch {
 public:
  WatchHandle(EventLoop& loop, WatchState* st) : loop_(loop), st_(st) {}
  ~WatchHandle() override {
    if (st_ != nullptr) loop_.retire(st_->fd(), st_);
  }
  // The state, no longer ended with this handle.
  WatchState* release() { return std::exchange(st_, nullptr); }
  void cancel() override { st_->cancel(); }
  WatchState& state() { return *st_; }

 protected:
  bool start(Op& op) override { return st_->start(op); }

 private:
  EventLoop& loop_;
  WatchState* st_;
};

}  // namespace

// What a loop shares with the watches it retains: their states stay
// registered in its epoll until taken back or ended, and one ended on
// another thread is left here for the loop to free.
struct EventLoop::RetainedSet {
  std::mutex mu;  // guards all below
  int epoll = -1;
  bool alive = true;                        // false once the loop freed them all
  std::vector<WatchState*> idle;            // retained, not taken back or ended
  std::vector<WatchState*> endedElsewhere;  // for the loop to free
  std::atomic<bool> hasEndedElsewhere{false};
};

// A watch this loop retains: ended from any thread, it leaves its loop's
// epoll at once and its state to the loop.

class EventLoop::LoopRetainedWatch final : public RetainedWatch {
 public:
  LoopRetainedWatch(std::shared_ptr<RetainedSet> p, WatchState* st) : p_(std::move(p)), st_(st) {}
  ~LoopRetainedWatch() override {
    if (st_ == nullptr) return;
    std::lock_guard lock(p_->mu);
    if (!p_->alive) return;  // freed with its loop
    // Out of the epoll first; events the loop has already fetched still
    // find the state, which the loop frees only after its round.
    (void)::epoll_ctl(p_->epoll, EPOLL_CTL_DEL, st_->fd(), nullptr);
    std::erase(p_->idle, st_);
    p_->endedElsewhere.push_back(st_);
    p_->hasEndedElsewhere.store(true, std::memory_order_release);
  }
  std::unique_ptr<Watch> resume(Loop& loop) override {
    auto* el = dynamic_cast<EventLoop*>(&loop);
    if (el == nullptr || el->retained_ != p_ || st_ == nullptr) return nullptr;
    {
      std::lock_guard lock(p_->mu);
      std::erase(p_->idle, st_);
    }
    return std::make_unique<WatchHandle>(*el, std::exchange(st_, nullptr));
  }

 private:
  std::shared_ptr<RetainedSet> p_;
  WatchState* st_;
};

// The loop's eventfd: what post() and stop() write to end its wait.
class EventLoop::Wakeup final : public Registered {
 public:
  explicit Wakeup(EventLoop& loop) : loop_(loop) {}
  void ready(uint32_t) override {
    uint64_t count;
    while (::read(loop_.wakeFd_.get(), &count, sizeof count) < 0 && errno == EINTR) {
    }
    loop_.runPosted();
  }

 private:
  EventLoop& loop_;
};

bool WatchState::attempt(Watch::Op& op) {
  switch (op.kind) {
    case Watch::Kind::read:
      if (!canRead_) return false;
      for (;;) {
        ssize_t n = ::read(fd_, op.buf.data(), op.buf.size());
        if (n >= 0) {
          // A short read emptied the descriptor: the next bytes bring an
          // event. Once the peer has closed its end, no event comes
          // again: the end of the stream stays to be read.
          if (n > 0 && static_cast<size_t>(n) < op.buf.size() && !hungUp_) canRead_ = false;
          op.result = n;
          return true;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          canRead_ = false;
          return false;
        }
        op.result = -errno;
        return true;
      }
    case Watch::Kind::readable:
    case Watch::Kind::writable: {
      // The caller found the descriptor empty (or full) before it waits:
      // what an earlier event said is taken once, then the next event is
      // waited for.
      bool& flag = op.kind == Watch::Kind::readable ? canRead_ : canWrite_;
      if (!flag) return false;
      flag = false;
      op.result = 1;
      return true;
    }
  }
  return false;
}

ssize_t WatchState::readNow(std::span<char> buf) {
  Watch::Op op{Watch::Kind::read, buf, {}, 0};
  return attempt(op) ? op.result : -EAGAIN;
}

bool WatchState::start(Watch::Op& op) {
  if (attempt(op)) return true;
  op_ = &op;
  return false;
}

void WatchState::cancel() {
  if (op_ == nullptr || cancelled_) return;
  op_->result = op_->kind == Watch::Kind::read ? -ECANCELED : 0;
  cancelled_ = true;
  loop_.cancelled_.push_back(this);
}

void WatchState::ready(uint32_t events) {
  if ((events & kReadEvents) != 0) canRead_ = true;
  if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) hungUp_ = true;
  if ((events & kWriteEvents) != 0) canWrite_ = true;
  if (cancelled_) return;
  if (op_ != nullptr) {
    if (!attempt(*op_)) return;
    // The waiter may end this watch: nothing here is touched afterwards.
    auto h = std::exchange(op_, nullptr)->waiter;
    h.resume();
    return;
  }
  if (idleFn_ != nullptr && canRead_) {
    auto fn = std::exchange(idleFn_, nullptr);
    fn(idleArg_);
  }
}

// One time limit of this loop, kept in the loop's list.
class EventLoop::LoopDeadline final : public Deadline {
 public:
  LoopDeadline(EventLoop& loop, std::function<void()> fn) : loop_(loop), fn_(std::move(fn)) {
    loop_.deadlines_.push_back(this);
  }
  ~LoopDeadline() override { std::erase(loop_.deadlines_, this); }
  void at(Clock::time_point when) override {
    when_ = when;
    // A later limit, or none, leaves the loop's next check as it is; that
    // check finds what is due then.
    loop_.limitsAt_ = std::min(loop_.limitsAt_, when);
  }

 private:
  friend class EventLoop;
  EventLoop& loop_;
  std::function<void()> fn_;
  Clock::time_point when_ = Clock::time_point::max();
};

EventLoop::EventLoop(WorkerPool& workers) : workers_(workers) {}

Result<std::unique_ptr<EventLoop>> EventLoop::Create(WorkerPool& workers) {
  std::unique_ptr<EventLoop> loop(new EventLoop(workers));
  loop->epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!loop->epoll_.valid()) return fail("epoll: " + errnoText(errno));
  loop->wakeFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!loop->wakeFd_.valid()) return fail("eventfd: " + errnoText(errno));
  loop->wakeup_ = std::make_unique<Wakeup>(*loop);
  loop->retained_ = std::make_shared<RetainedSet>();
  loop->retained_->epoll = loop->epoll_.get();
  if (auto a = loop->add(loop->wakeFd_.get(), loop->wakeup_.get(), true); !a) {
    return std::unexpected(a.error());
  }
  loop->posted_.reserve(16);
  loop->running_.reserve(16);
  return loop;
}

Owned::~Owned() {
  if (owner_ == nullptr) return;
  if (prev_ != nullptr) prev_->next_ = next_;
  if (next_ != nullptr) next_->prev_ = prev_;
  if (owner_->owned_ == this) owner_->owned_ = next_;
}

void EventLoop::own(Owned* o) {
  o->owner_ = this;
  o->next_ = owned_;
  if (owned_ != nullptr) owned_->prev_ = o;
  owned_ = o;
}

EventLoop::~EventLoop() {
  // What was posted and never ran goes first (a worker's resume of a task
  // that is about to be destroyed), then what the loop owns (connections
  // with the requests they serve, whose children are killed and reaped),
  // then the registrations they ended.
  posted_.clear();
  running_.clear();
  cancelled_.clear();
  while (owned_ != nullptr) delete owned_;
  freeRetired();
  std::lock_guard lock(retained_->mu);
  retained_->alive = false;
  for (WatchState* st : retained_->idle) delete st;
  for (WatchState* st : retained_->endedElsewhere) delete st;
  retained_->idle.clear();
  retained_->endedElsewhere.clear();
}

std::unique_ptr<RetainedWatch> EventLoop::keep(std::unique_ptr<Watch> w) {
  if (!w) return nullptr;
  WatchState* st = static_cast<WatchHandle&>(*w).release();
  st->idleFn_ = nullptr;
  {
    std::lock_guard lock(retained_->mu);
    retained_->idle.push_back(st);
  }
  return std::make_unique<LoopRetainedWatch>(retained_, st);
}

void EventLoop::retireEndedElsewhere() {
  std::lock_guard lock(retained_->mu);
  for (WatchState* st : retained_->endedElsewhere) retired_.push_back(st);
  retained_->endedElsewhere.clear();
  retained_->hasEndedElsewhere.store(false, std::memory_order_relaxed);
}

Result<> EventLoop::add(int fd, Registered* r, bool readOnly) {
  epoll_event ev{};
  ev.events = readOnly ? EPOLLIN | EPOLLET : EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = r;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    return fail("epoll_ctl: " + errnoText(errno));
  }
  return {};
}

void EventLoop::retire(int fd, Registered* r) {
  // Removed while the descriptor is still open: a child being started
  // holds a copy of every descriptor until it executes, which would keep a
  // closed one's registration alive.
  if (fd >= 0) (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  r->dead = true;
  retired_.push_back(r);
}

void EventLoop::freeRetired() {
  // The cancelled waits were resumed (or dropped) before this.
  for (Registered* r : retired_) delete r;
  retired_.clear();
}

WatchState& EventLoop::stateOf(Watch& w) { return static_cast<WatchHandle&>(w).state(); }

Result<std::unique_ptr<Watch>> EventLoop::watch(int fd) {
  auto* st = new WatchState(*this, fd);
  if (auto a = add(fd, st); !a) {
    delete st;
    return std::unexpected(a.error());
  }
  return std::unique_ptr<Watch>(new WatchHandle(*this, st));
}

std::unique_ptr<Deadline> EventLoop::deadline(std::function<void()> fn) {
  return std::make_unique<LoopDeadline>(*this, std::move(fn));
}

void EventLoop::post(std::move_only_function<void()> fn) {
  bool wake;
  {
    std::lock_guard lock(postMu_);
    posted_.push_back(std::move(fn));
    wake = !std::exchange(woken_, true);
  }
  if (wake) {
    uint64_t one = 1;
    while (::write(wakeFd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

void EventLoop::runPosted() {
  {
    std::lock_guard lock(postMu_);
    running_.swap(posted_);
    woken_ = false;
  }
  for (auto& fn : running_) {
    if (stopped_.load(std::memory_order_relaxed)) break;
    fn();
  }
  running_.clear();
}

void EventLoop::stop() {
  stopped_.store(true);
  uint64_t one = 1;
  while (::write(wakeFd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void EventLoop::run() {
  deferLines(true);
  while (!stopped_.load(std::memory_order_relaxed)) turn();
  deferLines(false);
}

EventLoop::LinesOut::~LinesOut() {
  if (slot_ != SIZE_MAX) loop_.linesWaiters_[slot_] = nullptr;
}

bool EventLoop::LinesOut::await_ready() const noexcept { return !linesGathered(); }

void EventLoop::LinesOut::await_suspend(std::coroutine_handle<> h) {
  waiter_ = h;
  slot_ = loop_.linesWaiters_.size();
  loop_.linesWaiters_.push_back(this);
}

void EventLoop::linesDone() {
  // Those resumed may wait again (the next request of a connection): they
  // join the list behind, after the lines written before them.
  for (size_t i = 0; i < linesWaiters_.size(); ++i) {
    LinesOut* w = std::exchange(linesWaiters_[i], nullptr);
    if (w == nullptr) continue;
    flushLines();
    w->slot_ = SIZE_MAX;
    w->waiter_.resume();
  }
  linesWaiters_.clear();
  flushLines();
}

void EventLoop::turn() {
  using Clock = Deadline::Clock;
  int timeout = -1;
  if (!cancelled_.empty()) {
    timeout = 0;
  } else if (limitsAt_ != Clock::time_point::max()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(limitsAt_ - coarseNow()).count();
    timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 86'400'000));
  }
  epoll_event events[64];
  int n = ::epoll_wait(epoll_.get(), events, 64, timeout);
  for (int i = 0; i < n; ++i) {
    auto* r = static_cast<Registered*>(events[i].data.ptr);
    if (!r->dead) r->ready(events[i].events);
  }
  // The steady clock is read only when a limit may be due.
  if (limitsAt_ != Clock::time_point::max() && coarseNow() + kCoarseTick >= limitsAt_) {
    limitsDue();
  }
  // The waits that limits (or events) cancelled resume after them, so that
  // no limit's action runs inside the task it cancels.
  while (!cancelled_.empty()) {
    WatchState* st = cancelled_.front();
    cancelled_.erase(cancelled_.begin());
    if (st->dead) continue;  // ended by a task resumed before it
    st->cancelled_ = false;
    auto h = std::exchange(st->op_, nullptr)->waiter;
    h.resume();
  }
  linesDone();
  if (retained_->hasEndedElsewhere.load(std::memory_order_acquire)) retireEndedElsewhere();
  freeRetired();
}

void EventLoop::limitsDue() {
  using Clock = Deadline::Clock;
  auto now = Clock::now();
  if (now < limitsAt_) return;
  limitsAt_ = Clock::time_point::max();
  // An action only signals and ends waits: it destroys no limit, though
  // it may arm one (which lowers limitsAt_ again).
  for (size_t i = 0; i < deadlines_.size(); ++i) {
    LoopDeadline* d = deadlines_[i];
    if (d->when_ <= now) {
      d->when_ = Clock::time_point::max();
      d->fn_();
    }
  }
  for (LoopDeadline* d : deadlines_) limitsAt_ = std::min(limitsAt_, d->when_);
}

void EventLoop::runOnWorker(std::move_only_function<void()> fn, std::coroutine_handle<> h) {
  workers_.submit([this, fn = std::move(fn), h]() mutable {
    fn();
    post([h] { h.resume(); });
  });
}

}  // namespace tarvex::http
