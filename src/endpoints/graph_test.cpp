/*
 * Checks how graph parameters become an rrdtool command, without running rrdtool. The rows of the
 * first test go through runCases, which compares arguments and content type when a row's error
 * text is empty, and otherwise the error alone. The second test guards the tables in which
 * buildGraphCommand looks up options and image formats.
 */
#include "endpoints/graph.hpp"

#include <gtest/gtest.h>

#include "endpoints/command_cases.hpp"
#include "endpoints/tables.hpp"

namespace tarvex::endpoints {
namespace {

// Written out here instead of being read from imgFormatToContentType, so that a wrong entry in
// that table makes the rows fail.
const char kSVG[] = "image/svg+xml";
const char kPNG[] = "image/png";

// Refusal rows leave arguments and type empty, as neither is compared for them. A row that
// succeeds where an error is expected, or the reverse, leaves runCases at once, so the rows after
// it are not run.
TEST(BuildGraphCommand, Table) {
  runCases(
      {
          {"only graph",
           {{"graph", "LINE1:1#ff0000"}},
           {"graph", "-", "--imgformat=SVG", "--", "LINE1:1#ff0000"},
           kSVG,
           ""},
          {"options in request order, switches on",
           {{"start", "a"},
            {"rigid", "on"},
            {"graph", "x y"},
            {"start", "b"},
            {"title", ""},
            {"only-graph", "on"}},
           {"graph", "-", "--start=a", "--rigid", "--start=b", "--title=", "--only-graph",
            "--imgformat=SVG", "--", "x", "y"},
           kSVG,
           ""},
          {"switch values other than on are ignored",
           {{"rigid", "1"},
            {"rigid", "true"},
            {"rigid", "On"},
            {"rigid", ""},
            {"rigid", "off"},
            {"graph", "g"}},
           {"graph", "-", "--imgformat=SVG", "--", "g"},
           kSVG,
           ""},
          {"imgformat last wins and follows all options",
           {{"imgformat", "PNG"}, {"width", "10"}, {"imgformat", "SVG"}, {"graph", "g"}},
           {"graph", "-", "--width=10", "--imgformat=SVG", "--", "g"},
           kSVG,
           ""},
          {"png",
           {{"graph", "g"}, {"imgformat", "PNG"}},
           {"graph", "-", "--imgformat=PNG", "--", "g"},
           kPNG,
           ""},
          {"empty imgformat renders svg",
           {{"imgformat", ""}, {"graph", "g"}},
           {"graph", "-", "--imgformat=SVG", "--", "g"},
           kSVG,
           ""},
          {"last graph wins",
           {{"graph", "a"}, {"graph", "b"}},
           {"graph", "-", "--imgformat=SVG", "--", "b"},
           kSVG,
           ""},
          {"graph=on is a specification",
           {{"graph", "on"}},
           {"graph", "-", "--imgformat=SVG", "--", "on"},
           kSVG,
           ""},
          {"words after -- stay there",
           {{"graph", "--width=1 'a b' \"c d\" e\\ f"}},
           {"graph", "-", "--imgformat=SVG", "--", "--width=1", "a b", "c d", "e f"},
           kSVG,
           ""},
          {"blank specification yields no words",
           {{"graph", "  "}},
           {"graph", "-", "--imgformat=SVG", "--"},
           kSVG,
           ""},
          // refusals, in check order
          {"last unknown parameter reported",
           {{"foo", "1"}, {"bar", "2"}, {"graph", "g"}},
           {},
           "",
           "unknown query param: \"bar\""},
          {"unknown before missing specification",
           {{"xport", "x"}},
           {},
           "",
           "unknown query param: \"xport\""},
          {"empty name is unknown",
           {{"", "v"}, {"graph", "g"}},
           {},
           "",
           "unknown query param: \"\""},
          {"short options are unknown",
           {{"s", "1"}, {"graph", "g"}},
           {},
           "",
           "unknown query param: \"s\""},
          {"quoted name", {{"a\"b\n", "1"}}, {}, "", "unknown query param: \"a\\\"b\\n\""},
          {"missing specification", {{"start", "1"}}, {}, "", "empty graph specification"},
          {"empty specification", {{"graph", ""}}, {}, "", "empty graph specification"},
          {"missing specification before bad format",
           {{"imgformat", "GIF"}},
           {},
           "",
           "empty graph specification"},
          {"splitting error",
           {{"graph", "\"abc"}},
           {},
           "",
           "unable to perform arg splitting on graph specification: No closing quotation"},
          {"splitting error before bad format",
           {{"graph", "abc\\"}, {"imgformat", "GIF"}},
           {},
           "",
           "unable to perform arg splitting on graph specification: No escaped character"},
          {"lower-case format",
           {{"graph", "g"}, {"imgformat", "png"}},
           {},
           "",
           "graph api does not support the \"png\" format"},
          {"unknown format",
           {{"graph", "g"}, {"imgformat", "PDF"}},
           {},
           "",
           "graph api does not support the \"PDF\" format"},
      },
      buildGraphCommand);
}

TEST(Tables, GraphShape) {
  // The counts must be changed together with the table. Of 55 options 37 take a value, which
  // leaves 18 switches; a new switch raises only the first number, a new option with a value
  // raises both.
  EXPECT_EQ(graphFlagToWantArg.size(), 55u);
  size_t withValue = 0;
  for (const auto& [name, wantArg] : graphFlagToWantArg) withValue += wantArg ? 1 : 0;
  EXPECT_EQ(withValue, 37u);
  // at() throws for a name that is not in the table, so a removed or renamed option fails the test
  // too.
  EXPECT_TRUE(graphFlagToWantArg.at("imgformat"));
  EXPECT_FALSE(graphFlagToWantArg.at("use-nan-for-all-missing-data"));
  // These two names, in upper case, are the only formats accepted; the rows above rely on that
  // when they expect "png" and "PDF" to be refused.
  EXPECT_EQ(imgFormatToContentType.size(), 2u);
  EXPECT_EQ(imgFormatToContentType.at("PNG"), "image/png");
  EXPECT_EQ(imgFormatToContentType.at("SVG"), "image/svg+xml");
}

}  // namespace
}  // namespace tarvex::endpoints
