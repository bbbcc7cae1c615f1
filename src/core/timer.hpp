// One-shot timers served by one background thread over a deadline heap.
// Callbacks run on that thread and must only signal and wake (send a signal,
// write an eventfd, set a flag): never block, never call back into the
// service. All operations are thread-safe. cancel() is safe against a
// callback that is already running: it waits for it to finish, so once it
// returns the callback no longer touches anything its owner is about to free.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory_resource>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/registration.hpp"

namespace tarvex {

class TimerService final {
 public:
  using Clock = std::chrono::steady_clock;
  using Callback = std::move_only_function<void()>;
  using Id = uint64_t;

  TimerService();
  // Drops pending timers without running them and joins the thread.
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // The process-wide service. Never destroyed, so timers stay usable while
  // static objects are torn down at exit.
  static TimerService& instance();

  // Runs fn once on the timer thread at (or soon after) the deadline; a
  // deadline in the past fires at once. Returns an id for cancel(); ids are
  // never 0 and never reused.
  Id schedule(Clock::time_point deadline, Callback fn);
  // As schedule(), `after` from now; a huge delay saturates (never fires).
  Id scheduleAfter(std::chrono::nanoseconds after, Callback fn);

  // Returns true when the timer was still pending: it is removed and fn will
  // never run. Returns false when fn has run or is running; in the latter
  // case waits until it has returned (unless called from fn itself).
  bool cancel(Id id);

 private:
  struct Entry {
    Clock::time_point deadline;
    Id id;
    Callback fn;
  };

  void run();
  bool earlier(size_t a, size_t b) const;
  void swapEntries(size_t a, size_t b);
  void siftUp(size_t i);
  void siftDown(size_t i);
  Entry removeAt(size_t i);

  std::mutex mu_;                         // guards every member below
  std::condition_variable wakeThread_;    // the heap's front changed, or stopping
  std::condition_variable callbackDone_;  // running_ went back to 0
  std::vector<Entry> heap_;               // min-heap by deadline
  // id -> position in heap_. Its nodes come from a pool that keeps freed
  // ones, so arming and cancelling a timer allocates nothing once the
  // service has held as many timers before.
  std::pmr::unsynchronized_pool_resource indexNodes_;
  std::pmr::unordered_map<Id, size_t> index_{&indexNodes_};
  Id nextId_ = 1;
  Id running_ = 0;  // the id whose callback runs now, 0 when none
  // When the sleeping thread wakes on its own (min while it is awake). A new
  // timer wakes it only when due earlier; a cancel never does (the thread
  // then wakes once at the cancelled deadline and sleeps on), so arming and
  // cancelling a time limit per command costs no thread wake-up.
  Clock::time_point sleepUntil_ = Clock::time_point::min();
  bool stopping_ = false;
  std::thread thread_;  // started last, after the members it uses
};

// A one-shot timer owned by one scope: cancelled (with the guarantee of
// TimerService::cancel) when destroyed or re-armed. Move-only.
class OneShotTimer final {
 public:
  OneShotTimer() = default;
  OneShotTimer(TimerService& service, std::chrono::nanoseconds after, TimerService::Callback fn);

  // True when the callback was still pending and now never runs. Idempotent.
  bool cancel();
  bool armed() const { return pending_.held(); }

 private:
  struct Pending {
    TimerService* service;
    TimerService::Id id;
  };
  struct Cancel {
    void operator()(const Pending& p) const { p.service->cancel(p.id); }
  };

  UniqueRegistration<Pending, Cancel> pending_;
};

}  // namespace tarvex
