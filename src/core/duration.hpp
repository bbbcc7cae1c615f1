// Durations of the configuration file: a signed 64-bit count of nanoseconds
// with its text syntax (60s, 1h30m, 1.5h, -250ms) and its printed form (1m0s,
// 850.3µs). Pure value type and pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tarvex {

struct ConfigDuration {
  int64_t ns = 0;

  // Parses text by the duration syntax and stores it. On failure ns is 0 and
  // the error is one of "time: invalid duration \"...\"", "time: missing unit
  // in duration \"...\"" or "time: unknown unit \"...\" in duration \"...\"".
  Result<> UnmarshalText(std::string_view text);

  // The printed form, as formatDuration.
  std::string String() const;

  std::chrono::nanoseconds duration() const { return std::chrono::nanoseconds(ns); }

  bool operator==(const ConfigDuration&) const = default;
};

// Parses the duration syntax: an optional sign, then "0" alone or one or more
// elements of a decimal number ("5", "5.", ".5", "1.25") and a unit (ns, us,
// µs, μs, ms, s, m, h). A fraction's digits count while they fit 63 bits
// (further digits are ignored); fraction times unit is computed in double
// precision and truncated to whole nanoseconds, so "0.3333333333333333333h"
// is 20m. The total must fit int64 (the negative side reaches INT64_MIN).
Result<int64_t> parseDuration(std::string_view text);

// The printed form: "0s"; below one second the largest of ns, µs, ms that
// fits, with a trimmed decimal fraction (999ns, 1.5µs, 12.345678ms); else
// [<h>h][<m>m]<s>s with up to nine trimmed fractional digits (1m0s,
// 26h3m4.000000005s). Negative values carry a leading "-".
std::string formatDuration(int64_t ns);

}  // namespace tarvex
