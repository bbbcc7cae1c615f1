// Task<T>: a lazily started C++20 coroutine that yields one value, the way
// every wait of a request's work is written (see core/loop.hpp). A task runs
// on the thread that resumes it; nothing here is thread-safe: a task belongs
// to one event loop at a time. Errors are values; an exception that escapes
// a task (an allocation refused) is kept and thrown again where the task is
// awaited or its result taken, as a call would throw it, so that it unwinds
// the work that waits for it and never ends the process from within a
// loop's turn.
//
// A task is awaited by another task (co_await), or started by its owner with
// start() and given a callback for its end (onDone), which is how the
// transport runs a connection's session. The Task object owns the coroutine
// frame; destroying it destroys a frame that is suspended, with whatever its
// locals own (the tasks it awaits included), and resumes nothing.
#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <utility>

namespace tarvex {

template <typename T = void>
class Task;

namespace task_detail {

// Coroutine frames come from a cache of freed frames kept per thread, by
// size, so that request work that runs again and again allocates nothing
// once warm. A frame may be freed on another thread than the one that made
// it; it then joins that thread's cache.
void* allocateFrame(std::size_t n);
void freeFrame(void* p, std::size_t n) noexcept;

struct PromiseBase {
  static void* operator new(std::size_t n) { return allocateFrame(n); }
  static void operator delete(void* p, std::size_t n) noexcept { freeFrame(p, n); }

  std::coroutine_handle<> continuation;  // resumed at the end, when set
  void (*onDone)(void*) = nullptr;       // else called at the end, when set
  void* onDoneArg = nullptr;
  bool started = false;
  bool done = false;
  // The awaiting coroutine is still starting this one: an end now returns
  // to it there, rather than resuming it from within this frame.
  bool starting = false;

  struct Final {
    bool await_ready() const noexcept { return false; }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      PromiseBase& p = h.promise();
      p.done = true;
      if (p.starting) return std::noop_coroutine();
      if (p.continuation) return p.continuation;
      // The callback may destroy the task: nothing touches it afterwards.
      if (p.onDone != nullptr) p.onDone(p.onDoneArg);
      return std::noop_coroutine();
    }
    void await_resume() const noexcept {}
  };

  std::suspend_always initial_suspend() const noexcept { return {}; }
  Final final_suspend() const noexcept { return {}; }
  void unhandled_exception() noexcept { thrown = std::current_exception(); }
  // Throws what escaped the task, if anything did.
  void rethrow() const {
    if (thrown) std::rethrow_exception(thrown);
  }

  std::exception_ptr thrown;  // what escaped the task
};

template <typename T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <typename U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    rethrow();
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() const noexcept {}
  void take() const { rethrow(); }
};

}  // namespace task_detail

template <typename T>
class [[nodiscard]] Task final {
 public:
  using promise_type = task_detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  explicit Task(Handle h) noexcept : h_(h) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  bool valid() const noexcept { return static_cast<bool>(h_); }
  bool done() const noexcept { return h_ && h_.promise().done; }
  // True once the task has ended by an exception (result() throws it).
  bool failed() const noexcept { return done() && h_.promise().thrown != nullptr; }

  // Runs the task up to its first wait (or its end). Once.
  void start() {
    h_.promise().started = true;
    h_.resume();
  }
  // Calls fn(arg) when the task ends: within start() if it is set before
  // and the task waits for nothing, else when its last wait ends. Not for
  // a task that another one awaits. fn may destroy the task.
  void onDone(void (*fn)(void*), void* arg) noexcept {
    h_.promise().onDone = fn;
    h_.promise().onDoneArg = arg;
  }
  // The value of a finished task, once; what escaped it is thrown.
  T result() { return h_.promise().take(); }

  // co_await task: starts it (unless start() did), and resumes the awaiting
  // coroutine with its value once it has ended. A task that ends without
  // waiting returns to the awaiting one like a call, so that work looping
  // over such tasks (a connection's pipelined requests) runs on a stack of
  // one depth, whether or not the compiler turns resumptions into jumps.
  auto operator co_await() noexcept {
    struct Awaiter {
      Handle h;
      bool await_ready() const noexcept { return h.promise().done; }
      bool await_suspend(std::coroutine_handle<> waiting) noexcept {
        task_detail::PromiseBase& p = h.promise();
        p.continuation = waiting;
        if (p.started) return true;
        p.started = true;
        p.starting = true;
        h.resume();
        p.starting = false;
        return !p.done;
      }
      T await_resume() { return h.promise().take(); }
    };
    return Awaiter{h_};
  }

 private:
  void reset() noexcept {
    if (h_) h_.destroy();
    h_ = {};
  }
  Handle h_;
};

namespace task_detail {

template <typename T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}

inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

}  // namespace task_detail

}  // namespace tarvex
