// Errors as values: every fallible operation returns Result<T>, whose error
// carries one message text. Causes are joined with ": " by wrap().
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tarvex {

struct Error {
  std::string message;

  // "<context>: <message>", the way causes are chained throughout.
  Error wrap(std::string_view context) const& {
    std::string m(context);
    m += ": ";
    m += message;
    return Error{std::move(m)};
  }
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

}  // namespace tarvex
