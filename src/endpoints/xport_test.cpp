/*
 * Pins down buildXportCommand without running rrdtool: one table maps query parameters, in request
 * order, to the argument list and content type expected, or to the error text. A second test fixes
 * the set of option names the builder passes on, which decides which names in the table's rows
 * become arguments and which are refused as unknown.
 */
#include "endpoints/xport.hpp"

#include <gtest/gtest.h>

#include "endpoints/command_cases.hpp"
#include "endpoints/tables.hpp"

namespace tarvex::endpoints {
namespace {

// Each row holds a name, the parameters, the arguments, the content type and the error; a refusal
// leaves arguments and type empty. Of two bad parameters the later one is reported: format=csv
// then graph=g gives the error for graph, title=t then format=csv the one for format. A repeated
// flag is not merged: end=a and end=b both reach the command, in their places.
TEST(BuildXportCommand, Table) {
  // Written out again rather than taken from the builder, so that a change of either string there
  // shows up here.
  const char kJSON[] = "application/json; charset=utf8";
  const char kXML[] = "application/xml; charset=utf8";
  runCases(
      {
          {"only xport",
           {{"xport", "DEF:a=x.rrd:v:AVERAGE XPORT:a"}},
           {"xport", "--json", "--", "DEF:a=x.rrd:v:AVERAGE", "XPORT:a"},
           kJSON,
           ""},
          {"xml", {{"format", "xml"}, {"xport", "X"}}, {"xport", "--", "X"}, kXML, ""},
          {"json then xml exports xml",
           {{"format", "json"}, {"format", "xml"}, {"xport", "X"}},
           {"xport", "--", "X"},
           kXML,
           ""},
          {"options in order, empty values kept",
           {{"maxrows", "10"},
            {"end", "a"},
            {"step", ""},
            {"xport", "X"},
            {"end", "b"},
            {"start", "s"}},
           {"xport", "--maxrows=10", "--end=a", "--step=", "--end=b", "--start=s", "--json", "--",
            "X"},
           kJSON,
           ""},
          {"quoted word with space",
           {{"xport", "'a b' c"}},
           {"xport", "--json", "--", "a b", "c"},
           kJSON,
           ""},
          // refusals, in check order
          {"upper-case format",
           {{"format", "JSON"}, {"xport", "X"}},
           {},
           "",
           "invalid format: \"JSON\""},
          {"empty format", {{"format", ""}, {"xport", "X"}}, {}, "", "invalid format: \"\""},
          {"bad format not cleared by a later good one",
           {{"format", "csv"}, {"format", "json"}, {"xport", "X"}},
           {},
           "",
           "invalid format: \"csv\""},
          {"last rejection wins: unknown after format",
           {{"format", "csv"}, {"graph", "g"}, {"xport", "X"}},
           {},
           "",
           "unknown query param: \"graph\""},
          {"last rejection wins: format after unknown",
           {{"title", "t"}, {"format", "csv"}},
           {},
           "",
           "invalid format: \"csv\""},
          {"graph options are unknown",
           {{"imgformat", "PNG"}, {"xport", "X"}},
           {},
           "",
           "unknown query param: \"imgformat\""},
          {"rejection before missing specification",
           {{"graph", "g"}},
           {},
           "",
           "unknown query param: \"graph\""},
          {"missing specification", {{"start", "1"}}, {}, "", "empty xport specification"},
          {"empty specification", {{"xport", ""}}, {}, "", "empty xport specification"},
          {"splitting error",
           {{"xport", "'abc"}},
           {},
           "",
           "unable to perform arg splitting on xport specification: No closing quotation"},
          {"escape error",
           {{"xport", "abc\\"}},
           {},
           "",
           "unable to perform arg splitting on xport specification: No escaped character"},
      },
      buildXportCommand);
}

// Compares the whole set, so an added name fails as a missing one does; a name outside it, such as
// imgformat, is refused by the builder.
TEST(Tables, XportShape) {
  EXPECT_EQ(xportFlagArgs, (StringSet{"start", "step", "end", "maxrows"}));
}

}  // namespace
}  // namespace tarvex::endpoints
