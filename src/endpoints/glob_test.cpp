/*
 * Exercises Glob through Compile and Match alone. Two tables cover verdicts and compile errors,
 * and the remaining tests cover cost, nesting depth, reuse of one compiled pattern and a different
 * separator. Except for that last test, the patterns are compiled with the default separator '/'.
 * Every test compiles its own patterns, so none depends on another having run.
 */
#include "endpoints/glob.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tarvex::endpoints {
namespace {

struct MatchCase {
  std::string pattern;
  std::string text;
  bool match;
};

TEST(Glob, MatchTable) {
  const MatchCase cases[] = {
      {"", "", true},
      {"", "a", false},
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"abc", "ab", false},
      {"abc", "ABC", false},
      // * stays within one segment, ** crosses them
      {"*", "", true},
      {"*", "host.rrd:load", true},
      {"*", "/data/host.rrd:load", false},
      {"**", "/data/host.rrd:load", true},
      {"**", "", true},
      {"/data/*:load", "/data/host.rrd:load", true},
      {"/data/*:load", "/data/sub/host.rrd:load", false},
      {"/data/**:load", "/data/sub/host.rrd:load", true},
      {"**:in", "/a/b.rrd:in", true},
      {"**:in", "/a/b.rrd:out", false},
      {"*.rrd:*", "x.rrd:a/b", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"***", "a/b", true},
      // ? is one character but the separator
      {"?", "a", true},
      {"?", "", false},
      {"?", "/", false},
      {"?", "\u00e9", true},
      {"a?c", "abc", true},
      {"a?c", "abbc", false},
      // classes: lists, ranges, inversion, separator included
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[!abc]", "d", true},
      {"[!abc]", "a", false},
      {"[a-c]", "b", true},
      {"[a-c]", "c", true},
      {"[a-c]", "d", false},
      {"[!a-c]", "d", true},
      {"[!a-c]", "a", false},
      {"[a-a]", "a", true},
      {"[/]", "/", true},
      {"[!x]", "/", true},
      {"[ab-]", "-", true},
      {"[-a]", "-", true},
      {"[\u00e0-\u00ff]", "\u00e9", true},
      {"[\\]]", "]", true},
      {"[\\!a]", "!", true},
      {"[!!]", "!", false},
      {"[!!]", "a", true},
      {"[a]b]", "ab]", true},
      // braces
      {"{a,b}", "a", true},
      {"{a,b}", "b", true},
      {"{a,b}", "c", false},
      {"{a,b}", "ab", false},
      {"x{a,}y", "xy", true},
      {"x{a,}y", "xay", true},
      {"{}", "", true},
      {"{a,{b,c}d}", "cd", true},
      {"{a,{b,c}d}", "c", false},
      {"**:{in,out}", "/d/h.rrd:in", true},
      {"**:{in,out}", "/d/h.rrd:out", true},
      {"**:{in,out}", "/d/h.rrd:load", false},
      {"{*.rrd,**/x}:a", "q.rrd:a", true},
      {"{*.rrd,**/x}:a", "p/q/x:a", true},
      {"{*.rrd,**/x}:a", "p/q.rrd:a", false},
      {"{a,b", "b", true},  // an open brace ends with the pattern
      {"{a,b", "{a,b", false},
      {"a,b}", "a,b}", true},  // ordinary outside braces
      {"a]", "a]", true},
      // escapes
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\{a,b}", "{a,b}", true},
      {"a\\", "a", true},
      {"\\\\", "\\", true},
      {"{a\\,b,c}", "a,b", true},
      // text is read rune by rune, invalid bytes as U+FFFD
      {"?", "\xff", true},
      {"??", "\xc3\xa9", false},
      {"a\xc3\xa9", "a\xc3\xa9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("pattern " + c.pattern + " text " + c.text);
    auto g = Glob::Compile(c.pattern);
    // The assertion ends the test at a pattern that does not compile, because g holds no Glob to
    // match with then. A wrong verdict below only fails its row, and the loop goes on.
    ASSERT_TRUE(g.has_value()) << g.error().message;
    EXPECT_EQ(g->Match(c.text), c.match);
  }
}

TEST(Glob, CompileErrors) {
  // In "[a-]]" the first ']' is taken as the upper end of the range; it sorts below 'a', so the
  // order is what gets reported. In "x[\]" the bracket is quoted and the class stays open. After
  // the upper end of a range only ']' may follow, which refuses both "[a-zq]" and "[a-b-c]".
  const std::pair<std::string, std::string> cases[] = {
      {"[", "unexpected end of input"},
      {"[!", "unexpected end of input"},
      {"[abc", "unexpected end of input"},
      {"[a-", "unexpected end of input"},
      {"[a-z", "unexpected end of input"},
      {"x[\\]", "unexpected end of input"},
      {"[a-zq]", "expected close range character"},
      {"[a-b-c]", "expected close range character"},
      {"[]", "could not parse range"},
      {"[!]", "could not parse range"},
      {"{a,[]}", "could not parse range"},
      {"[z-a]", "hi character 'a' should be greater than lo 'z'"},
      {"[\u00ff-\u00e0]", "hi character '\u00e0' should be greater than lo '\u00ff'"},
      {"[a-]]", "hi character ']' should be greater than lo 'a'"},
      {"\xff", "could not read rune"},
      {"abc\xc3", "could not read rune"},
      {"*\xe2\x82", "could not read rune"},
      {"a\uFFFDb", "could not read rune"},
      {"[\xff]", "could not read rune"},
      // errors are reported in pattern order
      {"[z-a]\xff", "hi character 'a' should be greater than lo 'z'"},
      {"[]x\xff", "could not parse range"},
      {"\xff[", "could not read rune"},
  };
  for (const auto& [pattern, message] : cases) {
    SCOPED_TRACE(pattern);
    auto g = Glob::Compile(pattern);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().message, message);
  }
}

// Patterns that make a backtracking matcher take exponential time finish at
// once here; the test would hang otherwise.
TEST(Glob, NoExponentialBlowUp) {
  std::string text(5000, 'a');
  std::string stars;
  // The text has no 'b', so the match can fail only after every way of sharing 5000 letters among
  // thirty "**" is ruled out. Adding "b" to the text shows that the same pattern can succeed.
  for (int i = 0; i < 30; ++i) stars += "**a";
  stars += "b";
  auto g = Glob::Compile(stars);
  ASSERT_TRUE(g.has_value());
  EXPECT_FALSE(g->Match(text));
  EXPECT_TRUE(g->Match(text + "b"));

  std::string braces;
  // Each group can take "a", "aa" or any run, so the groups overlap heavily, and the final "c" is
  // again what the text lacks.
  for (int i = 0; i < 30; ++i) braces += "{a,aa,*}";
  braces += "c";
  auto b = Glob::Compile(braces);
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(b->Match(text));
  EXPECT_TRUE(b->Match(text + "c"));

  std::string nested = "**";
  // Each round wraps the previous pattern: "{a**,*a}", then "{a{a**,*a},*a}", and so on to 200
  // levels. The "x" added afterwards does not occur in the text, so the match has to fail.
  for (int i = 0; i < 200; ++i) nested = "{a" + nested + ",*a}";
  auto n = Glob::Compile(nested + "x");
  ASSERT_TRUE(n.has_value());
  EXPECT_FALSE(n->Match(std::string(200, 'a')));
}

// A pattern can be as long as a request body; deep nesting must not exhaust
// the stack while compiling, matching or freeing.
TEST(Glob, DeepNestingNeedsNoRecursion) {
  // These braces are never closed and end with the pattern. The comma belongs to the innermost
  // one, so the whole accepts "a" or "b" but not both in a row.
  std::string deep(300000, '{');
  deep += "a,b";
  auto g = Glob::Compile(deep);
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(g->Match("a"));
  EXPECT_TRUE(g->Match("b"));
  EXPECT_FALSE(g->Match("ab"));
  // Here every brace is closed and holds one alternative, which leaves "x" as the only match.
  std::string closed = std::string(100000, '{') + "x" + std::string(100000, '}');
  auto c = Glob::Compile(closed);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->Match("x"));
  EXPECT_FALSE(c->Match(""));
}

// Scratch space is reused between calls without carrying state over.
TEST(Glob, RepeatedMatches) {
  auto g = Glob::Compile("**:{in,out}");
  ASSERT_TRUE(g.has_value());
  // Hits and misses alternate so that anything left over from one call would show in the next. The
  // empty text is the sharpest probe: it runs no step, so a stale list of live positions would be
  // judged as it stands.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(g->Match("/a:in"));
    EXPECT_FALSE(g->Match("/a:inn"));
    EXPECT_TRUE(g->Match("/b/c:out"));
    EXPECT_FALSE(g->Match(""));
  }
}

TEST(Glob, OtherSeparator) {
  // With ':' as separator '/' is an ordinary character, so "*" takes all of "/a/b" but cannot
  // cross the colon in "a:b".
  auto g = Glob::Compile("*", ':');
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(g->Match("/a/b"));
  EXPECT_FALSE(g->Match("a:b"));
}

}  // namespace
}  // namespace tarvex::endpoints
