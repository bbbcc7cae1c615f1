/*
 * Runs decodeParams, normalizePath and splitTarget over tables of literal inputs and expected
 * results. Each test walks its own table and prints the input when a comparison fails, so a broken
 * row names itself. Many rows fix what happens to malformed input, which comes back undecoded
 * instead of being refused. The tests share no state and can run in any order.
 */
#include "core/urlcode.hpp"

#include <gtest/gtest.h>

namespace tarvex {
namespace {

TEST(DecodeParams, Table) {
  struct Case {
    std::string in;
    Params want;
  };
  // Only the first '=' of a pair splits, so "a=b=c" has the value "b=c" and "==" an empty name
  // with the value "=". A '+' right after a lone '%' at the end stays a plus, while one after
  // "%zz" becomes a space.
  const Case cases[] = {
      {"", {}},
      {"a=1&&b=%zz&c", {{"a", "1"}, {"b", "%zz"}, {"c", ""}}},
      {"graph=a+b&start=now-1h", {{"graph", "a b"}, {"start", "now-1h"}}},
      {"x=%41%62%2b", {{"x", "Ab+"}}},
      {"x=%4", {{"x", "%4"}}},
      {"x=ab%", {{"x", "ab%"}}},
      {"x=%+", {{"x", "%+"}}},
      {"x=a%+", {{"x", "a%+"}}},
      {"%41=1", {{"A", "1"}}},
      {"=v", {{"", "v"}}},
      {"=&=", {}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"k=%00", {{"k", std::string("\0", 1)}}},
      // Plain runs between escapes are copied whole.
      {"x=ab+cd%41ef&plain=text", {{"x", "ab cdAef"}, {"plain", "text"}}},
      {"x=%%41&y=++", {{"x", "%A"}, {"y", "  "}}},
      {"x=%zz+%4", {{"x", "%zz %4"}}},
      {"x=abc%4&y=abc%", {{"x", "abc%4"}, {"y", "abc%"}}},
      // Empty and "=" pieces at either end and between pairs.
      {"&=&a&&=&==&=", {{"a", ""}, {"", "="}}},
      {"=&", {}},
      {"&=", {}},
      {"=", {}},
      {"&", {}},
      {"a", {{"a", ""}}},
      {"+", {{" ", ""}}},
  };
  for (const auto& c : cases) {
    Params got = decodeParams(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    // The list is sized once, to the pairs kept: a body of separators alone
    // reserves nothing.
    EXPECT_EQ(got.capacity(), got.size()) << c.in;
  }
}

TEST(NormalizePath, Table) {
  // Decoding comes before collapsing: "/a%2f%2fb" turns into "/a//b" and then "/a/b". A final ".."
  // still removes its segment ("/a/b/.." gives "/a/"), but a final "." stays.
  const std::pair<std::string, std::string> cases[] = {
      {"/api/v1/ping", "/api/v1/ping"},
      {"api/v1/ping", "/api/v1/ping"},
      {"", "/"},
      {"/api/v1//ping", "/api/v1/ping"},
      {"/api////v1/ping", "/api/v1/ping"},
      {"/api/v1/./ping", "/api/v1/ping"},
      {"/api/x/../v1/ping", "/api/v1/ping"},
      {"/api/v1/p%69ng", "/api/v1/ping"},
      {"/a+b", "/a+b"},
      {"/a%2Fb", "/a/b"},
      {"/a%2f%2fb", "/a/b"},
      {"/../x", "/x"},
      {"/..", "/"},
      {"/a/..", "/"},
      {"/a/b/..", "/a/"},
      {"/a/.", "/a/."},
      {"/a/b/../../c", "/c"},
      {"/%zz", "/%zz"},
      {"/%4", "/%4"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizePath(in), want) << in;
}

TEST(SplitTarget, Table) {
  struct Case {
    std::string target, path, query;
  };
  // A '#' cuts off everything behind it, even a '?', so "/p#f?a=1" has no query. Later question
  // marks belong to the query.
  const Case cases[] = {
      {"/p", "/p", ""},
      {"/p?a=1", "/p", "a=1"},
      {"/p?a=1#frag", "/p", "a=1"},
      {"/p#f?a=1", "/p", ""},
      {"/p?a=1?b#x#y", "/p", "a=1?b"},
      {"/p?", "/p", ""},
      {"http://host:1/p?q", "/p", "q"},
      {"http://host", "/", ""},
  };
  for (const auto& c : cases) {
    std::string_view p, q;
    splitTarget(c.target, p, q);
    EXPECT_EQ(p, c.path) << c.target;
    EXPECT_EQ(q, c.query) << c.target;
  }
}

}  // namespace
}  // namespace tarvex
