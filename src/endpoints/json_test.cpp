/*
 * Compares whole outputs, first for single strings and then for the array around them.
 */
#include "endpoints/json.hpp"

#include <gtest/gtest.h>

namespace tarvex::endpoints {
namespace {

TEST(JSONStringArray, Escaping) {
  // The explicit length 5 keeps the leading NUL byte from ending the string. "a\xff" and "b" are
  // separate literals because b would otherwise belong to the hexadecimal escape. The cut-off
  // sequence e2 80 gives two replacements, one per byte.
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"/data/host.rrd:load", "\"/data/host.rrd:load\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\x00\x01\x08\x0c\x1f", 5), "\"\\u0000\\u0001\\u0008\\u000c\\u001f\""},
      {"\x7f", "\"\x7f\""},
      {"<a>&b", "\"\\u003ca\\u003e\\u0026b\""},
      {"x\u2028y\u2029z", "\"x\\u2028y\\u2029z\""},
      {"\u00e9\u65e5\U0001F600\uFFFD", "\"\u00e9\u65e5\U0001F600\uFFFD\""},
      {"a\xff"
       "b\xc3",
       "\"a\\ufffdb\\ufffd\""},
      {"\xe2\x80\xa8\xe2\x80", "\"\\u2028\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate is not UTF-8
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    std::string out;
    appendJSONString(out, in);
    EXPECT_EQ(out, want);
  }
}

TEST(JSONStringArray, ArrayForm) {
  EXPECT_EQ(JSONStringArray({}), "[]");
  EXPECT_EQ(JSONStringArray({"a"}), "[\"a\"]");
  EXPECT_EQ(JSONStringArray({"a:in", "<b>:out", ""}), "[\"a:in\",\"\\u003cb\\u003e:out\",\"\"]");
}

}  // namespace
}  // namespace tarvex::endpoints
