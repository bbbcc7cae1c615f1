// A cancellation signal that is raised once and stays raised. Thread-safe.
// Children bind to it with onRaise(); raising it runs every bound action (for
// a child: SIGKILL unless already reaped). Shared by its users.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/registration.hpp"

namespace tarvex::rrdtool {

class CancelSignal final {
  // What onRaise binds: the action with this id on that signal.
  struct Binding {
    std::weak_ptr<CancelSignal> sig;
    uint64_t id;
  };
  // Removes the action unless the signal is gone; waits for the signal's
  // lock, so a running action has finished.
  struct Unbind {
    void operator()(const Binding& b) const;
  };

 public:
  // A signal that is raised only by raise().
  static std::shared_ptr<CancelSignal> make();
  // A signal that is also raised when parent is raised (parent may be null).
  static std::shared_ptr<CancelSignal> derive(const std::shared_ptr<CancelSignal>& parent);

  ~CancelSignal();
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  // Raises the signal and runs the bound actions (once each). Idempotent.
  void raise();
  bool raised() const { return raised_.load(std::memory_order_acquire); }

  // Unbinds on destruction or reset(); once that returns the action is not
  // running and never will. Move-only; made by onRaise, or empty.
  using Registration = UniqueRegistration<Binding, Unbind>;

  // Binds fn: it runs once when the signal is raised, or at once on this
  // thread if it already was. fn runs under the signal's lock: it must only
  // signal and wake, never block, and never touch this signal.
  static Registration onRaise(const std::shared_ptr<CancelSignal>& sig, std::function<void()> fn);

 private:
  CancelSignal() = default;
  void remove(uint64_t id);

  std::atomic<bool> raised_{false};
  std::mutex mu_;  // guards actions_, nextId_; held while actions run
  std::unordered_map<uint64_t, std::function<void()>> actions_;
  uint64_t nextId_ = 1;
  Registration parentLink_;  // raises this signal when the parent is raised
};

}  // namespace tarvex::rrdtool
