#include "http/event_loop.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include "core/os.hpp"

namespace tarvex::http {

namespace asio = boost::asio;

namespace {

// A descriptor watched by one event loop. The state that a pending
// operation's handler touches is shared with it, so that a Watch destroyed
// while a wait is pending (its task was) leaves the handler nothing to
// resume.
class LoopWatch final : public Watch {
 public:
  static Result<std::unique_ptr<Watch>> make(asio::io_context& io, int fd) {
    auto st = std::make_shared<State>(io);
    boost::system::error_code ec;
    st->desc.assign(fd, ec);
    if (ec) return fail("watch: " + ec.message());
    return std::unique_ptr<Watch>(new LoopWatch(std::move(st)));
  }
  ~LoopWatch() override {
    st_->op = nullptr;
    // Deregisters the descriptor (a pending operation ends unresumed);
    // the descriptor stays open, its owner's.
    st_->desc.release();
  }

  void cancel() override {
    if (st_->op == nullptr) return;
    boost::system::error_code ignored;
    st_->desc.cancel(ignored);
  }

 protected:
  void start(Op& op) override {
    st_->op = &op;
    auto done = [st = st_](const boost::system::error_code& ec, ssize_t result) {
      Op* o = st->op;
      if (o == nullptr) return;
      st->op = nullptr;
      o->result = result;
      if (ec == asio::error::operation_aborted) o->result = o->kind == Kind::read ? -ECANCELED : 0;
      o->waiter.resume();
    };
    switch (op.kind) {
      case Kind::read:
        // A read rather than a wait for readiness: it is tried at once, and
        // the reactor keeps the registration it made for reads (a wait
        // would change it each time).
        st_->desc.async_read_some(
            asio::buffer(op.buf.data(), op.buf.size()),
            [done](const boost::system::error_code& ec, size_t n) {
              ssize_t r = static_cast<ssize_t>(n);
              if (ec == asio::error::eof) {
                r = 0;
              } else if (ec) {
                r = -(ec.category() == asio::error::get_system_category() ? ec.value() : EIO);
              }
              done(ec, r);
            });
        return;
      case Kind::readable:
      case Kind::writable:
        st_->desc.async_wait(op.kind == Kind::readable ? asio::posix::descriptor_base::wait_read
                                                       : asio::posix::descriptor_base::wait_write,
                             [done](const boost::system::error_code& ec) { done(ec, ec ? 0 : 1); });
        return;
    }
  }

 private:
  struct State {
    explicit State(asio::io_context& io) : desc(io) {}
    asio::posix::stream_descriptor desc;
    Op* op = nullptr;  // the pending wait; null when none or abandoned
  };
  explicit LoopWatch(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

}  // namespace

EventLoop::EventLoop(WorkerPool& workers) : workers_(workers) { asio::steady_timer warm(io_); }

EventLoop::~EventLoop() { abandonTasks(); }

void EventLoop::placeOn(size_t index) {
  index_ = index;
  std::vector<int> cpus = processCpus();
  if (!cpus.empty() && runThisThreadOn({cpus[index_ % cpus.size()]})) {
    pinned_ = cpus[index_ % cpus.size()];
  }
  lastDelay_ = thisThreadRunDelay();
  checkPlacement();
}

void EventLoop::checkPlacement() {
  constexpr auto kPeriod = std::chrono::seconds(1);
  constexpr uint64_t kBusy = 200'000'000;  // ns of run delay per period: a fifth
  constexpr unsigned kMaxBackoff = 64, kForgive = 60;
  uint64_t delay = thisThreadRunDelay();
  uint64_t waited = delay - lastDelay_;
  lastDelay_ = delay;
  std::vector<int> cpus = processCpus();
  int own = cpus.empty() ? -1 : cpus[index_ % cpus.size()];
  if (pinned_ >= 0 && (waited > kBusy || own != pinned_)) {
    // Busy (or no longer ours): off it for a while, longer each time.
    bool busy = waited > kBusy;
    (void)runThisThreadOn({});
    pinned_ = -1;
    if (busy) {
      offFor_ = backoff_;
      backoff_ = std::min(backoff_ * 2, kMaxBackoff);
    }
    quietPinned_ = 0;
  } else if (pinned_ < 0 && own >= 0) {
    if (offFor_ > 0) --offFor_;
    if (offFor_ == 0 && runThisThreadOn({own})) pinned_ = own;
  } else if (pinned_ >= 0 && ++quietPinned_ >= kForgive) {
    backoff_ = 2;
  }
  placement_.expires_after(kPeriod);
  placement_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) checkPlacement();
  });
}

Result<std::unique_ptr<Watch>> EventLoop::watch(int fd) { return LoopWatch::make(io_, fd); }

// One time limit of this loop, kept in the loop's list; the loop's one timer
// runs its action.
class EventLoop::LoopDeadline final : public Deadline {
 public:
  LoopDeadline(EventLoop& loop, std::function<void()> fn) : loop_(loop), fn_(std::move(fn)) {
    loop_.deadlines_.push_back(this);
  }
  ~LoopDeadline() override { std::erase(loop_.deadlines_, this); }
  void at(Clock::time_point when) override {
    when_ = when;
    // A later limit, or none, leaves the timer as it is: when it fires
    // early it arms itself for what is left.
    if (when < loop_.limitsAt_) loop_.armLimits(when);
  }

 private:
  friend class EventLoop;
  EventLoop& loop_;
  std::function<void()> fn_;
  Clock::time_point when_ = Clock::time_point::max();
};

std::unique_ptr<Deadline> EventLoop::deadline(std::function<void()> fn) {
  return std::make_unique<LoopDeadline>(*this, std::move(fn));
}

void EventLoop::armLimits(Deadline::Clock::time_point when) {
  limitsAt_ = when;
  limits_.expires_at(when);
  limits_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;  // armed again since
    limitsAt_ = Deadline::Clock::time_point::max();
    limitsDue();
  });
}

void EventLoop::limitsDue() {
  using Clock = Deadline::Clock;
  auto now = Clock::now();
  // An action only signals and ends waits: it destroys no limit, though
  // it may arm one.
  for (size_t i = 0; i < deadlines_.size(); ++i) {
    LoopDeadline* d = deadlines_[i];
    if (d->when_ <= now) {
      d->when_ = Clock::time_point::max();
      d->fn_();
    }
  }
  auto next = Clock::time_point::max();
  for (LoopDeadline* d : deadlines_) next = std::min(next, d->when_);
  if (next < limitsAt_) armLimits(next);
}

void EventLoop::runOnWorker(std::move_only_function<void()> fn, std::coroutine_handle<> h) {
  workers_.submit([this, fn = std::move(fn), h]() mutable {
    fn();
    asio::post(io_, [h] { h.resume(); });
  });
}

asio::awaitable<void> EventLoop::finish(Task<>& task) {
  auto init = [this, &task](auto handler) {
    using H = decltype(handler);
    // Holds the coroutine's handler until the task ends; resumes it then
    // through the loop, outside the task's own frame.
    struct End final : Waiting {
      End(EventLoop& l, H&& h) : loop(l), handler(std::move(h)) {}
      EventLoop& loop;
      H handler;
      static void done(void* p) {
        std::unique_ptr<End> self(static_cast<End*>(p));
        self->loop.forget(self.get());
        auto ex = asio::get_associated_executor(self->handler);
        asio::post(ex, std::move(self->handler));
      }
    };
    auto* end = new End(*this, std::move(handler));
    waiting_.insert(end);
    task.onDone(&End::done, end);
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(init),
                                                                       asio::use_awaitable);
}

void EventLoop::abandonTasks() {
  // Destroying a handler destroys its coroutine, whose frame owns the task:
  // the task's end never comes, so nothing else removes it.
  auto waiting = std::exchange(waiting_, {});
  for (Waiting* w : waiting) delete w;
}

}  // namespace tarvex::http
