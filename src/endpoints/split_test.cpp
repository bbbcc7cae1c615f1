/*
 * Pins down SplitWords with a table of inputs and isUnicodeSpace with sample code points. Each
 * table row expects either words or an error, and an empty error text selects the success branch.
 * The two tests belong together, since SplitWords relies on isUnicodeSpace to end words outside
 * quotes.
 */
#include "endpoints/split.hpp"

#include <gtest/gtest.h>

namespace tarvex::endpoints {
namespace {

using Words = std::vector<std::string>;

struct SplitCase {
  std::string in;
  // Not compared when error is set; those rows leave it empty.
  Words words;
  std::string error;  // empty: success expected
};

TEST(SplitWords, Table) {
  // The input with invalid bytes is written as two adjacent literals because \xff followed
  // directly by b would be read as one longer hex escape.
  const SplitCase cases[] = {
      {"", {}, ""},
      {"   \t\n ", {}, ""},
      {"one", {"one"}, ""},
      {"  a   b\tc\nd\re\vf\fg  ", {"a", "b", "c", "d", "e", "f", "g"}, ""},
      // quoting forms and touching pieces
      {"'a b' \"c d\" e\\ f", {"a b", "c d", "e f"}, ""},
      {"ab\" c\"d", {"ab cd"}, ""},
      {"'a\\b' \"a\\b\" a\\b", {"a\\b", "a\\b", "ab"}, ""},
      {"\"a\\\"b\" \"a\\\\b\"", {"a\"b", "a\\b"}, ""},
      {"\"it's\" 'say \"hi\"'", {"it's", "say \"hi\""}, ""},
      {"a\\\nb \\'x\\\"", {"a\nb", "'x\""}, ""},
      {"\"a\nb\"", {"a\nb"}, ""},
      // empty words are dropped
      {"'' \"\" a '' b", {"a", "b"}, ""},
      {"x''y", {"xy"}, ""},
      // nothing is special but the three quoting characters
      {"#c $HOME `x` a;b|c&d <e> (f) * ? ~",
       {"#c", "$HOME", "`x`", "a;b|c&d", "<e>", "(f)", "*", "?", "~"},
       ""},
      {"DEF:a=/x.rrd:in:AVERAGE LINE1:a#ff0000:'in bytes'",
       {"DEF:a=/x.rrd:in:AVERAGE", "LINE1:a#ff0000:in bytes"},
       ""},
      {"--title=x -- --y", {"--title=x", "--", "--y"}, ""},
      // Unicode white space separates words
      {"a\u0085b\u00a0c\u1680d\u2000e\u200af\u2028g\u2029h\u202fi\u205fj\u3000k",
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"},
       ""},
      // but quoted or escaped white space does not
      {"'a\u00a0b' a\\\u3000b", {"a\u00a0b", "a\u3000b"}, ""},
      // other non-ASCII text is kept, invalid bytes become U+FFFD
      {"h\u00e9llo \u200bz", {"h\u00e9llo", "\u200bz"}, ""},
      {"a\xff"
       "b '\xc3' \"\xe2\x82\" \\\xfe",
       {"a\uFFFDb", "\uFFFD", "\uFFFD\uFFFD", "\uFFFD"},
       ""},
      {"\xc0\x80", {"\uFFFD\uFFFD"}, ""},
      // errors
      {"'abc", {}, "No closing quotation"},
      {"\"abc", {}, "No closing quotation"},
      {"a \"b\\\"", {}, "No closing quotation"},
      {"abc\\", {}, "No escaped character"},
      {"\"abc\\", {}, "No escaped character"},
      {"'abc\\", {}, "No closing quotation"},
  };
  for (const auto& c : cases) {
    // Adds the input to a failure message, as all rows share the same assertions.
    SCOPED_TRACE(c.in);
    auto got = SplitWords(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, c.words);
    } else {
      // Stops the test before error() is read from a result that holds a value.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST(SplitWords, SpaceSet) {
  // For the range U+2000 to U+200A both ends and one inner value are tried.
  for (char32_t r :
       {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', char32_t{0x85}, char32_t{0xA0}, char32_t{0x1680},
        char32_t{0x2000}, char32_t{0x2005}, char32_t{0x200A}, char32_t{0x2028}, char32_t{0x2029},
        char32_t{0x202F}, char32_t{0x205F}, char32_t{0x3000}}) {
    EXPECT_TRUE(isUnicodeSpace(r)) << static_cast<uint32_t>(r);
  }
  // U+0084 and U+200B lie right next to accepted code points. U+FFFD is what an invalid byte reads
  // as, so such a byte must not end a word.
  for (char32_t r : {U'a', char32_t{0}, char32_t{0x1C}, char32_t{0x1F}, char32_t{0x84},
                     char32_t{0x180E}, char32_t{0x200B}, char32_t{0xFEFF}, char32_t{0xFFFD}}) {
    EXPECT_FALSE(isUnicodeSpace(r)) << static_cast<uint32_t>(r);
  }
}

}  // namespace
}  // namespace tarvex::endpoints
