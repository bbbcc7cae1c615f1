/*
 * Checks quoteQ against a table of inputs and exact outputs, from plain text through control
 * characters to malformed UTF-8.
 */
#include "core/quote.hpp"

#include <gtest/gtest.h>

namespace tarvex {
namespace {

TEST(QuoteQ, Table) {
  // The raw string literals show the output as it is printed, so each backslash in them is a real
  // character of the result.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("\x01\x1f\x7f", 3), R"("\x01\x1f\x7f")"},
      {"h\xc3\xa9llo \xe2\x82\xac", "\"h\xc3\xa9llo \xe2\x82\xac\""},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate is not valid UTF-8
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong form
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quoteQ(in), want) << in;
}

}  // namespace
}  // namespace tarvex
