/*
 * Checks how request parameters become rrdtool command lines, and what is refused, by running
 * tables of cases through buildGraphCommand, buildXportCommand and visitListingParams. The two
 * command builders share runCases, which compares the argument list and content type on success
 * and the error text otherwise. Several rows carry two faults at once, because the order of the
 * checks decides which error a client sees. The last test guards the fixed option tables by their
 * sizes and some of their entries.
 */
#include "endpoints/visitors.hpp"

#include <gtest/gtest.h>

#include "endpoints/tables.hpp"

namespace tarvex::endpoints {
namespace {

using Args = std::vector<std::string>;

struct CommandCase {
  std::string name;
  // Order matters: parameters are visited as listed here, and a name may repeat.
  Params params;
  Args args;          // expected command when `error` is empty
  // Left empty in refusal rows, where there is no command to compare.
  std::string type;   // expected content type
  std::string error;  // expected error text
};

// build is a plain function pointer, so one loop serves both endpoints. A failed ASSERT returns
// from runCases and skips the rows after it, whereas a failed EXPECT lets the loop go on.
void runCases(const std::vector<CommandCase>& cases, Result<Command> (*build)(const Params&)) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = build(c.params);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      // Compares the words in order, so a misplaced option fails just as a missing one does.
      EXPECT_EQ(got->args, c.args);
      EXPECT_EQ(got->contentType, c.type);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

const char kSVG[] = "image/svg+xml";
const char kPNG[] = "image/png";

// A graph command is graph, -, the options in request order, --imgformat, --, then the words of
// the specification. The format is held back until the walk ends, so PNG, width=10, SVG gives
// --width=10 --imgformat=SVG. A switch adds its word only for the exact value on. The refusal rows
// fix the check order as unknown parameter, missing specification, splitting, format:
// imgformat=GIF without a graph reports the empty specification.
TEST(BuildGraphCommand, Table) {
  // The -- word keeps a specification word such as --width=1 from being read as an option.
  runCases(
      {
          {"only graph", {{"graph", "LINE1:1#ff0000"}},
           {"graph", "-", "--imgformat=SVG", "--", "LINE1:1#ff0000"}, kSVG, ""},
          {"options in request order, switches on",
           {{"start", "a"}, {"rigid", "on"}, {"graph", "x y"}, {"start", "b"}, {"title", ""},
            {"only-graph", "on"}},
           {"graph", "-", "--start=a", "--rigid", "--start=b", "--title=", "--only-graph",
            "--imgformat=SVG", "--", "x", "y"},
           kSVG, ""},
          {"switch values other than on are ignored",
           {{"rigid", "1"}, {"rigid", "true"}, {"rigid", "On"}, {"rigid", ""}, {"rigid", "off"},
            {"graph", "g"}},
           {"graph", "-", "--imgformat=SVG", "--", "g"}, kSVG, ""},
          {"imgformat last wins and follows all options",
           {{"imgformat", "PNG"}, {"width", "10"}, {"imgformat", "SVG"}, {"graph", "g"}},
           {"graph", "-", "--width=10", "--imgformat=SVG", "--", "g"}, kSVG, ""},
          {"png", {{"graph", "g"}, {"imgformat", "PNG"}},
           {"graph", "-", "--imgformat=PNG", "--", "g"}, kPNG, ""},
          {"empty imgformat renders svg", {{"imgformat", ""}, {"graph", "g"}},
           {"graph", "-", "--imgformat=SVG", "--", "g"}, kSVG, ""},
          {"last graph wins", {{"graph", "a"}, {"graph", "b"}},
           {"graph", "-", "--imgformat=SVG", "--", "b"}, kSVG, ""},
          {"graph=on is a specification", {{"graph", "on"}},
           {"graph", "-", "--imgformat=SVG", "--", "on"}, kSVG, ""},
          {"words after -- stay there", {{"graph", "--width=1 'a b' \"c d\" e\\ f"}},
           {"graph", "-", "--imgformat=SVG", "--", "--width=1", "a b", "c d", "e f"}, kSVG, ""},
          {"blank specification yields no words", {{"graph", "  "}},
           {"graph", "-", "--imgformat=SVG", "--"}, kSVG, ""},
          // refusals, in check order
          {"last unknown parameter reported", {{"foo", "1"}, {"bar", "2"}, {"graph", "g"}}, {}, "",
           "unknown query param: \"bar\""},
          {"unknown before missing specification", {{"xport", "x"}}, {}, "",
           "unknown query param: \"xport\""},
          {"empty name is unknown", {{"", "v"}, {"graph", "g"}}, {}, "", "unknown query param: \"\""},
          {"short options are unknown", {{"s", "1"}, {"graph", "g"}}, {}, "",
           "unknown query param: \"s\""},
          {"quoted name", {{"a\"b\n", "1"}}, {}, "", "unknown query param: \"a\\\"b\\n\""},
          {"missing specification", {{"start", "1"}}, {}, "", "empty graph specification"},
          {"empty specification", {{"graph", ""}}, {}, "", "empty graph specification"},
          {"missing specification before bad format", {{"imgformat", "GIF"}}, {}, "",
           "empty graph specification"},
          {"splitting error", {{"graph", "\"abc"}}, {}, "",
           "unable to perform arg splitting on graph specification: No closing quotation"},
          {"splitting error before bad format", {{"graph", "abc\\"}, {"imgformat", "GIF"}}, {}, "",
           "unable to perform arg splitting on graph specification: No escaped character"},
          {"lower-case format", {{"graph", "g"}, {"imgformat", "png"}}, {}, "",
           "graph api does not support the \"png\" format"},
          {"unknown format", {{"graph", "g"}, {"imgformat", "PDF"}}, {}, "",
           "graph api does not support the \"PDF\" format"},
      },
      buildGraphCommand);
}

// An xport command is xport, the options in request order, --json unless XML is wanted, --, then
// the words. Unlike imgformat, a bad format is refused during the walk, so it beats a missing
// specification, and a later format=json does not clear it. Of two rejections the later one is
// reported: csv followed by graph names graph, while title followed by csv names csv.
TEST(BuildXportCommand, Table) {
  // JSON is the default; format=xml drops the --json word and changes the content type with it.
  const char kJSON[] = "application/json; charset=utf8";
  const char kXML[] = "application/xml; charset=utf8";
  runCases(
      {
          {"only xport", {{"xport", "DEF:a=x.rrd:v:AVERAGE XPORT:a"}},
           {"xport", "--json", "--", "DEF:a=x.rrd:v:AVERAGE", "XPORT:a"}, kJSON, ""},
          {"xml", {{"format", "xml"}, {"xport", "X"}}, {"xport", "--", "X"}, kXML, ""},
          {"json then xml exports xml", {{"format", "json"}, {"format", "xml"}, {"xport", "X"}},
           {"xport", "--", "X"}, kXML, ""},
          {"options in order, empty values kept",
           {{"maxrows", "10"}, {"end", "a"}, {"step", ""}, {"xport", "X"}, {"end", "b"},
            {"start", "s"}},
           {"xport", "--maxrows=10", "--end=a", "--step=", "--end=b", "--start=s", "--json", "--",
            "X"},
           kJSON, ""},
          {"quoted word with space", {{"xport", "'a b' c"}}, {"xport", "--json", "--", "a b", "c"},
           kJSON, ""},
          // refusals, in check order
          {"upper-case format", {{"format", "JSON"}, {"xport", "X"}}, {}, "",
           "invalid format: \"JSON\""},
          {"empty format", {{"format", ""}, {"xport", "X"}}, {}, "", "invalid format: \"\""},
          {"bad format not cleared by a later good one",
           {{"format", "csv"}, {"format", "json"}, {"xport", "X"}}, {}, "", "invalid format: \"csv\""},
          {"last rejection wins: unknown after format",
           {{"format", "csv"}, {"graph", "g"}, {"xport", "X"}}, {}, "", "unknown query param: \"graph\""},
          {"last rejection wins: format after unknown",
           {{"title", "t"}, {"format", "csv"}}, {}, "", "invalid format: \"csv\""},
          {"graph options are unknown", {{"imgformat", "PNG"}, {"xport", "X"}}, {}, "",
           "unknown query param: \"imgformat\""},
          {"rejection before missing specification", {{"graph", "g"}}, {}, "",
           "unknown query param: \"graph\""},
          {"missing specification", {{"start", "1"}}, {}, "", "empty xport specification"},
          {"empty specification", {{"xport", ""}}, {}, "", "empty xport specification"},
          {"splitting error", {{"xport", "'abc"}}, {}, "",
           "unable to perform arg splitting on xport specification: No closing quotation"},
          {"escape error", {{"xport", "abc\\"}}, {}, "",
           "unable to perform arg splitting on xport specification: No escaped character"},
      },
      buildXportCommand);
}

TEST(VisitListingParams, Table) {
  struct Case {
    Params params;
    // nullopt means that no glob was given, which differs from an empty pattern.
    std::optional<std::string> glob;
    std::string error;
  };
  // In the row with foo, glob and bar, the accepted glob leaves foo's error in place until bar
  // replaces it.
  const Case cases[] = {
      {{}, std::nullopt, ""},
      {{{"glob", ""}}, std::string(""), ""},
      {{{"glob", "a"}, {"glob", "**"}}, std::string("**"), ""},
      {{{"foo", "1"}, {"glob", "a"}, {"bar", "2"}}, std::nullopt, "unknown query param: \"bar\""},
      {{{"", "x"}}, std::nullopt, "unknown query param: \"\""},
  };
  for (const auto& c : cases) {
    auto got = visitListingParams(c.params);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.glob);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

// The sizes catch an added or lost entry. A name listed twice in an initialiser is stored once, so
// they also catch a duplicate that took another option's place.
TEST(Tables, Shape) {
  EXPECT_EQ(graphFlagToWantArg.size(), 55u);
  size_t withValue = 0;
  for (const auto& [name, wantArg] : graphFlagToWantArg) withValue += wantArg ? 1 : 0;
  // With 55 entries in all, this also fixes the number of switches at 18.
  EXPECT_EQ(withValue, 37u);
  // at throws for a missing name, so these lines check presence as well as value.
  EXPECT_TRUE(graphFlagToWantArg.at("imgformat"));
  EXPECT_FALSE(graphFlagToWantArg.at("use-nan-for-all-missing-data"));
  EXPECT_EQ(imgFormatToContentType.size(), 2u);
  EXPECT_EQ(imgFormatToContentType.at("PNG"), "image/png");
  EXPECT_EQ(imgFormatToContentType.at("SVG"), "image/svg+xml");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  // Set equality ignores order.
  EXPECT_EQ(xportFlagArgs, (StringSet{"start", "step", "end", "maxrows"}));
}

}  // namespace
}  // namespace tarvex::endpoints
