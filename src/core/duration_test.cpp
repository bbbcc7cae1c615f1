/*
 * Runs the duration parser and printer through tables of inputs and expected results, all counted
 * in whole nanoseconds. Accepted texts are compared by value and rejected ones by their complete
 * error message, so wording and quoting are pinned as well. Two more tables end in printed text:
 * one prints what the parser returned, the other prints fixed values and parses the result back.
 */
#include "core/duration.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

namespace tarvex {
namespace {

constexpr int64_t kNs = 1;
constexpr int64_t kUs = 1000 * kNs;
constexpr int64_t kMs = 1000 * kUs;
constexpr int64_t kS = 1000 * kMs;
constexpr int64_t kMin = 60 * kS;
constexpr int64_t kH = 60 * kMin;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// The magnitude is 2^63, one more than kMax, so a total of exactly 2^63 is valid only with a minus
// sign.
constexpr int64_t kLowest = std::numeric_limits<int64_t>::min();

struct ParseCase {
  std::string text;
  int64_t want;
};

// Elements simply add up: "1h30m" gives 3.6e12 + 1.8e12 = 5.4e12 ns, and units may come in any
// order or repeat. A fraction is held as digits over a power of ten: in "1.0000000009s" it is 9
// over 1e10, which times 1e9 is 0.9 and truncates to 0. "-9223372036854775807ns1ns" sums to
// exactly 2^63 before the sign is applied, so it lands on kLowest.
TEST(ParseDuration, Accepts) {
  const ParseCase cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"0.0h", 0},
      {"5s", 5 * kS},
      {"+5s", 5 * kS},
      {"-5s", -5 * kS},
      {"60s", 60 * kS},
      {"5m", 5 * kMin},
      {"1h30m", 90 * kMin},
      {"1.5h", 90 * kMin},
      {"250ms", 250 * kMs},
      {"10ns", 10},
      {"11us", 11 * kUs},
      {"12\u00b5s", 12 * kUs},  // micro sign
      {"12\u03bcs", 12 * kUs},  // Greek small mu
      {"13ms", 13 * kMs},
      {"16h", 16 * kH},
      {"5.s", 5 * kS},
      {".5s", 500 * kMs},
      {"1.004s", 1004 * kMs},
      {"10.5s4m", 4 * kMin + 10500 * kMs},
      {"-2m3.4s", -(2 * kMin + 3400 * kMs)},
      {"1h2m3s4ms5us6ns", kH + 2 * kMin + 3 * kS + 4 * kMs + 5 * kUs + 6},
      {"39h9m14.425s", 39 * kH + 9 * kMin + 14425 * kMs},
      {"52763797000ns", 52763797000},
      {"0.5ns", 0},           // truncated to whole nanoseconds
      {"1.0000000009s", kS},  // truncated, not rounded
      {"-1.9ns", -1},
      {"1.000000000000000000001s", kS},  // digits beyond 19 are ignored
      {"0.100000000000000000000h", 6 * kMin},
      {"0.830103483285477580700h", 49 * kMin + 48 * kS + 372539827},
      // Fraction times unit in double precision, then truncated: exactly
      // 1199999999999.9999998 ns, the double product is 1.2e12.
      {"0.3333333333333333333h", 20 * kMin},
      {"0.333333333333333333h", 20 * kMin - 1},  // one digit fewer: 1199999999999.99...
      // Exactly 1062198780678 ns, the double product falls just below it.
      {"0.29505521685500h", 1062198780677},
      // Twenty digits: the first 19 count, 1999999999999999999 becomes 2e18.
      {"0.19999999999999999999s", 200 * kMs},
      {"0.1999999999999999999s", 200 * kMs},
      {"0.999999999999999999999h", kH},
      {"9223372036854775807ns", kMax},
      {"9223372036.854775807s", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"2562047h47m16.854775807s", kMax},
      {"-9223372036854775808ns", kLowest},
      {"-9223372036.854775808s", kLowest},
      {"-9223372036854775807ns1ns", kLowest},
      {"9223372036854775807.000000000000000000001ns", kMax},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.text);
    // A failed ASSERT leaves the test at once, so the dereference below is never reached on an
    // error; the streamed error() is evaluated only when there is one.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

struct ErrorCase {
  // A std::string rather than a C string because one row holds a zero byte: built with an explicit
  // length of 3, it keeps the "s" after that byte.
  std::string text;
  std::string want;
};

// The message depends on how far parsing gets. In "1s2" a whole element is read before a number
// without a unit turns up; in "1s " the unit runs to the next digit, point or end, so it includes
// the space. "2562048h" is stopped before multiplying, as 2^63 / 3.6e12 is 2562047 in whole hours,
// while "9223372036854775808ns" passes the loop and fails only the final check for positive
// totals.
TEST(ParseDuration, Rejects) {
  const ErrorCase cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"+", R"(time: invalid duration "+")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {".s", R"(time: invalid duration ".s")"},
      {"-.s", R"(time: invalid duration "-.s")"},
      {"1s.s", R"(time: invalid duration "1s.s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {"true", R"(time: invalid duration "true")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"60", R"(time: missing unit in duration "60")"},
      {"-60", R"(time: missing unit in duration "-60")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1.500000", R"(time: missing unit in duration "1.500000")"},
      {"1s2", R"(time: missing unit in duration "1s2")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1 m", R"(time: unknown unit " m" in duration "1 m")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"1Ms", R"(time: unknown unit "Ms" in duration "1Ms")"},
      {"1sec", R"(time: unknown unit "sec" in duration "1sec")"},
      {"2h1s5x", R"(time: unknown unit "x" in duration "2h1s5x")"},
      // Quoting: '"' and '\' get a backslash, bytes outside printable ASCII \xNN.
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
      {"1\\s", R"(time: unknown unit "\\s" in duration "1\\s")"},
      {"1\ts", R"(time: unknown unit "\x09s" in duration "1\x09s")"},
      {"1\x7f", R"(time: unknown unit "\x7f" in duration "1\x7f")"},
      {"1\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff\x66\x66", R"(time: invalid duration "\xffff")"},
      {"hello \xffworld", R"(time: invalid duration "hello \xffworld")"},
      {std::string("1\0s", 3), R"(time: unknown unit "\x00s" in duration "1\x00s")"},
      // Overflow.
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"18446744073709551616ns", R"(time: invalid duration "18446744073709551616ns")"},
      {"9223372037s", R"(time: invalid duration "9223372037s")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"-2562048h", R"(time: invalid duration "-2562048h")"},
      {"9223372036.854775808s", R"(time: invalid duration "9223372036.854775808s")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854775807ns1ns", R"(time: invalid duration "9223372036854775807ns1ns")"},
      {"-9223372036854775808ns1ns", R"(time: invalid duration "-9223372036854775808ns1ns")"},
      // Two elements of 2^63 each must not wrap to zero.
      {"9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "9223372036854775808ns9223372036854775808ns")"},
      {"-9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "-9223372036854775808ns9223372036854775808ns")"},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.text);
    // The value is streamed only if parsing unexpectedly succeeded, the one case in which *got
    // exists; past this line error() is valid.
    ASSERT_FALSE(got.has_value()) << c.text << " gave " << *got;
    EXPECT_EQ(got.error().message, c.want) << c.text;
  }
}

TEST(ConfigDuration, UnmarshalTextStoresOrClears) {
  ConfigDuration d;
  ASSERT_TRUE(d.UnmarshalText("1h30m").has_value());
  EXPECT_EQ(d.ns, 90 * kMin);
  EXPECT_EQ(d.duration(), std::chrono::minutes(90));
  EXPECT_EQ(d.String(), "1h30m0s");

  // The object still holds 5.4e12 from the first call, so the zero checked below must have been
  // stored by this failing one.
  auto r = d.UnmarshalText("1 m");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, R"(time: unknown unit " m" in duration "1 m")");
  EXPECT_EQ(d.ns, 0);
}

struct FormatCase {
  int64_t ns;
  std::string want;
};

// These texts do not come back as written, since the parser truncates and the printer picks its
// own units. "0.0000015ms" is 15 over 1e7 of 1e6 ns, which is 1.5, stored as 1.
TEST(ParseDuration, ParsedThenPrinted) {
  const std::pair<std::string, std::string> cases[] = {
      {"0.3333333333333333333h", "20m0s"},
      {"0.19999999999999999999s", "200ms"},
      {"0.29505521685500h", "17m42.198780677s"},
      {"1.0000000009s", "1s"},
      {"0.0000015ms", "1ns"},
      {"1.5h", "1h30m0s"},
  };
  for (const auto& [text, want] : cases) {
    auto got = parseDuration(text);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().message;
    EXPECT_EQ(formatDuration(*got), want) << text;
  }
}

// Below one second, rows sit on both sides of each change of unit, such as 999999 and kMs. kLowest
// has no positive counterpart in int64_t, so its row depends on the sign being removed in unsigned
// arithmetic, where 2^63 fits.
TEST(FormatDuration, PrintedForm) {
  const FormatCase cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\u00b5s"},
      {1100, "1.1\u00b5s"},
      {1500, "1.5\u00b5s"},
      {850300, "850.3\u00b5s"},
      {999999, "999.999\u00b5s"},
      {kMs, "1ms"},
      {2200 * kUs, "2.2ms"},
      {12345678, "12.345678ms"},
      {999999999, "999.999999ms"},
      {kS, "1s"},
      {1500 * kMs, "1.5s"},
      {3300 * kMs, "3.3s"},
      {kS + 1, "1.000000001s"},
      {kMin, "1m0s"},
      {2 * kMin + 3500 * kMs, "2m3.5s"},
      {4 * kMin + 5 * kS, "4m5s"},
      {8 * kMin + 1, "8m0.000000001s"},
      {kH, "1h0m0s"},
      {90 * kMin, "1h30m0s"},
      {5 * kH + 6 * kMin + 7001 * kMs, "5h6m7.001s"},
      {26 * kH + 3 * kMin + 4 * kS + 5, "26h3m4.000000005s"},
      {kMax, "2562047h47m16.854775807s"},
      {-1, "-1ns"},
      {-1500, "-1.5\u00b5s"},
      {-5 * kS, "-5s"},
      {-90 * kMin, "-1h30m0s"},
      {kLowest, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDuration(c.ns), c.want) << c.ns;
    EXPECT_EQ(ConfigDuration{c.ns}.String(), c.want) << c.ns;
    // The printed form parses back to the same value.
    auto back = parseDuration(c.want);
    // The way back is exact because a printed fraction never has more digits than its unit has
    // decimal zeros: in "850.3µs" the 3 counts 1000 / 10 = 100 ns each, leaving nothing to
    // truncate.
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(*back, c.ns) << c.want;
  }
}

}  // namespace
}  // namespace tarvex
