// A Loop for unit tests of work that waits only for workers: the workers are
// the calling thread, and the work handed to them is counted (where a hash
// or a large decode ran). Tasks run to their end within start().
#pragma once

#include <coroutine>
#include <functional>
#include <memory>

#include "core/loop.hpp"
#include "core/task.hpp"

namespace tarvex::testsupport {

class CountingLoop final : public Loop {
 public:
  Result<std::unique_ptr<Watch>> watch(int) override { return fail("no watches here"); }
  std::unique_ptr<Deadline> deadline(std::function<void()>) override { return nullptr; }
  int offloaded = 0;

  // Runs a task that waits for nothing but workers to its end.
  template <typename T>
  T run(Task<T> t) {
    t.start();
    if (!t.done()) std::terminate();  // it waited for something else
    return t.result();
  }

 protected:
  void runOnWorker(std::move_only_function<void()> fn, std::coroutine_handle<> h) override {
    ++offloaded;
    fn();
    h.resume();
  }
};

}  // namespace tarvex::testsupport
