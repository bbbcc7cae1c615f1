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

namespace tarvex::rrdtool {

class CancelSignal final {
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

  // Unbinds on destruction; once the destructor returns the action is not
  // running and never will. Move-only; made by onRaise, or empty.
  class Registration final {
   public:
    Registration() = default;
    // The binding with this id on sig (what onRaise returns).
    Registration(std::weak_ptr<CancelSignal> sig, uint64_t id) : sig_(std::move(sig)), id_(id) {}
    ~Registration() { reset(); }
    Registration(Registration&& o) noexcept;
    Registration& operator=(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    void reset();

   private:
    std::weak_ptr<CancelSignal> sig_;
    uint64_t id_ = 0;
  };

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
