/*
 * Keeps timers in a binary min-heap, with a map from id to heap position so that a cancel needs no
 * search, and runs the due ones on one thread. schedule() adds an entry and wakes the thread only
 * if the new deadline comes before its planned wake-up. run() takes out the front entry, drops the
 * lock for the callback, then reports its end to a waiting cancel().
 */
#include "core/timer.hpp"

#include <algorithm>
#include <utility>

namespace tarvex {

TimerService::TimerService() : thread_([this] { run(); }) {}

TimerService::~TimerService() {
  {
    // Without the lock, the flag and its notify could fall between the test of stopping_ and the
    // wait in run(), and join() would hang.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wakeThread_.notify_all();
  thread_.join();
}

TimerService& TimerService::instance() {
  static TimerService* service = new TimerService;  // never destroyed, see header
  return *service;
}

TimerService::Id TimerService::schedule(Clock::time_point deadline, Callback fn) {
  bool wake;
  Id id;
  {
    std::lock_guard lock(mu_);
    id = nextId_++;
    heap_.push_back(Entry{deadline, id, std::move(fn)});
    index_[id] = heap_.size() - 1;
    siftUp(heap_.size() - 1);
    // False while the thread is awake, since sleepUntil_ is then min. If it sleeps until 10 s, a
    // timer due at 3 s wakes it and lowers sleepUntil_, so one due at 5 s sends no second notify.
    wake = deadline < sleepUntil_;
    if (wake) sleepUntil_ = deadline;
  }
  if (wake) wakeThread_.notify_one();
  return id;
}

TimerService::Id TimerService::scheduleAfter(std::chrono::nanoseconds after, Callback fn) {
  auto now = Clock::now();
  auto room = Clock::time_point::max() - now;
  Clock::time_point deadline;
  if (after <= std::chrono::nanoseconds::zero()) {
    deadline = now;
  } else if (after >= room) {
    deadline = Clock::time_point::max();
  } else {
    deadline = now + std::chrono::duration_cast<Clock::duration>(after);
  }
  return schedule(deadline, std::move(fn));
}

bool TimerService::cancel(Id id) {
  Callback dropped;  // destroyed outside the lock
  std::unique_lock lock(mu_);
  if (auto it = index_.find(id); it != index_.end()) {
    dropped = std::move(removeAt(it->second).fn);
    return true;
  }
  // On the timer thread this wait could not end, as running_ is cleared only after the callback
  // returns. For an id that has already run, the condition holds at once.
  if (std::this_thread::get_id() != thread_.get_id()) {
    callbackDone_.wait(lock, [&] { return running_ != id; });
  }
  return false;
}

void TimerService::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    auto now = Clock::now();
    if (!heap_.empty() && heap_.front().deadline <= now) {
      // Removed before unlocking, so a cancel() during the callback finds no index entry and waits
      // on running_ instead.
      Entry e = removeAt(0);
      running_ = e.id;
      lock.unlock();
      e.fn();
      e.fn = nullptr;  // release captures before reporting completion
      lock.lock();
      running_ = 0;
      callbackDone_.notify_all();
      continue;
    }
    // Far deadlines are re-checked daily rather than handed to the clock
    // arithmetic of the wait.
    if (heap_.empty()) {
      sleepUntil_ = Clock::time_point::max();
      wakeThread_.wait(lock);
    } else {
      sleepUntil_ = std::min(heap_.front().deadline, now + std::chrono::hours(24));
      wakeThread_.wait_until(lock, sleepUntil_);
    }
    sleepUntil_ = Clock::time_point::min();  // awake: looks at the heap before sleeping
  }
}

bool TimerService::earlier(size_t a, size_t b) const {
  // Ids grow with each schedule(), so equal deadlines fire in the order they were scheduled.
  if (heap_[a].deadline != heap_[b].deadline) return heap_[a].deadline < heap_[b].deadline;
  return heap_[a].id < heap_[b].id;
}

void TimerService::swapEntries(size_t a, size_t b) {
  std::swap(heap_[a], heap_[b]);
  index_[heap_[a].id] = a;
  index_[heap_[b].id] = b;
}

void TimerService::siftUp(size_t i) {
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (!earlier(i, parent)) break;
    swapEntries(i, parent);
    i = parent;
  }
}

void TimerService::siftDown(size_t i) {
  for (;;) {
    size_t l = 2 * i + 1, r = l + 1, m = i;
    if (l < heap_.size() && earlier(l, m)) m = l;
    if (r < heap_.size() && earlier(r, m)) m = r;
    if (m == i) return;
    swapEntries(i, m);
    i = m;
  }
}

TimerService::Entry TimerService::removeAt(size_t i) {
  size_t last = heap_.size() - 1;
  if (i != last) swapEntries(i, last);
  Entry e = std::move(heap_.back());
  heap_.pop_back();
  index_.erase(e.id);
  if (i < heap_.size()) {
    // The entry moved here from the end may belong lower or higher. If siftDown moves it, the
    // child that rises is no earlier than the parent of i, so siftUp stops at once.
    siftDown(i);
    siftUp(i);
  }
  return e;
}

OneShotTimer::OneShotTimer(TimerService& service, std::chrono::nanoseconds after,
                           TimerService::Callback fn)
    : pending_(Pending{&service, service.scheduleAfter(after, std::move(fn))}) {}

bool OneShotTimer::cancel() {
  auto p = pending_.take();
  return p && p->service->cancel(p->id);
}

}  // namespace tarvex
