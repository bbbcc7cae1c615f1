// UniqueRegistration: the move-only owner of one registration with a service
// (an action bound to a cancellation signal, say). It calls its Release
// policy once on what it holds when it is destroyed, reset, or assigned
// over; a moved-from or empty owner releases nothing. One owner is used by
// one thread at a time; Release says what it guarantees once it returns.
#pragma once

#include <optional>
#include <utility>

namespace tarvex {

// Value: what identifies the registration to its service. Release: a
// default-constructible type whose call operator undoes it, taking the
// Value by reference.
template <typename Value, typename Release>
class UniqueRegistration final {
 public:
  UniqueRegistration() = default;
  explicit UniqueRegistration(Value value) : value_(std::move(value)) {}
  ~UniqueRegistration() { reset(); }
  UniqueRegistration(UniqueRegistration&& other) noexcept : value_(other.take()) {}
  UniqueRegistration& operator=(UniqueRegistration&& other) noexcept {
    if (this != &other) {
      reset();
      value_ = other.take();
    }
    return *this;
  }
  UniqueRegistration(const UniqueRegistration&) = delete;
  UniqueRegistration& operator=(const UniqueRegistration&) = delete;

  // Releases the registration held, if any; the owner is empty afterwards.
  void reset() {
    if (auto value = take()) Release{}(*value);
  }

  // Hands the registration over without releasing it (nothing when empty);
  // the owner is empty afterwards and the caller undoes it.
  std::optional<Value> take() noexcept { return std::exchange(value_, std::nullopt); }

  bool held() const { return value_.has_value(); }

 private:
  std::optional<Value> value_;
};

}  // namespace tarvex
