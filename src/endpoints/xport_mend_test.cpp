/*
 * Checks both mends by comparing whole bodies, so a byte changed outside the texts fails as well.
 * The table tests build the input from texts as rrdtool writes them and the expected answer from
 * the texts wanted, both through the same layout helpers, and take the expected return value from
 * whether the two differ. The remaining tests spell out one JSON export literally and feed in
 * bodies that must come back unchanged.
 */
#include "endpoints/xport_mend.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "endpoints/xport_test_util.hpp"

namespace tarvex::endpoints {
namespace {

using testing::joinLines;
using testing::jsonExport;
using testing::lineEnds;
using testing::Texts;
using testing::xmlExport;
using testing::xmlExportLines;

// An empty wantLegends alone marks a case as unchanged, and wantPrints is then not looked at. A
// case in which only the prints or the commas change must therefore repeat its legends, as "a
// print: commas only" does with "in".
struct MendCase {
  std::string name;
  Texts legends, prints;          // as rrdtool writes them
  Texts wantLegends, wantPrints;  // as the answer holds them
};

// Legends and printed values as rrdtool writes them into JSON (legends raw,
// printed values with their backslashes doubled) and as the answer must
// hold them; no expectation means the body stays byte for byte.
TEST(MendJSONExport, Table) {
  const std::string ff = "\xEF\xBF\xBD";  // U+FFFD
  // Invalid UTF-8 is replaced byte by byte: the three bytes ED A0 80 give three U+FFFD, and C0 AF
  // gives two. In a print a doubled backslash stays, while a lone one is doubled. The octal \001
  // stops after three digits; a hex escape would take the "d" behind it as a digit too.
  const std::vector<MendCase> cases = {
      {"plain", {"in", "", "out"}, {}, {}, {}},
      {"UTF-8 and other printable bytes", {"h\xC3\xB6he", "<&>/'%~\x7F"}, {}, {}, {}},
      {"a print: commas only", {"in"}, {"5.67"}, {"in"}, {"5.67"}},
      {"prints whose backslashes rrdtool doubled",
       {"a"},
       {"a\\\\b", "2.7\\\\l"},
       {"a"},
       {"a\\\\b", "2.7\\\\l"}},
      {"backslash pairs of a legend",
       {"C:\\temp", "a\\nb", "\\", "end\\\\", "x\\:y"},
       {},
       {"C:\\\\temp", "a\\\\nb", "\\\\", "end\\\\\\\\", "x\\\\:y"},
       {}},
      {"control bytes",
       {"t\tb", "c\001d", "cr\rx", "\b\f\x1f"},
       {"t\tb", "\x7F"},
       {"t\\tb", "c\\u0001d", "cr\\rx", "\\b\\f\\u001f"},
       {"t\\tb", "\x7F"}},
      {"bytes that are not UTF-8",
       {"bad\xFF", "\xC3", "\xED\xA0\x80"},
       {"\xC0\xAF"},
       {"bad" + ff, ff, ff + ff + ff},
       {ff + ff}},
      {"a lone backslash in a print", {"a"}, {"x\\y"}, {"a"}, {"x\\\\y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Body body = jsonExport(c.legends, c.prints, false);
    // The mended layout differs from rrdtool's only when there are prints, so a case with legends
    // alone tests just the escaping of its texts.
    std::string want =
        c.wantLegends.empty() ? body.str() : jsonExport(c.wantLegends, c.wantPrints, true);
    // Worked out before the call below, which edits body in place.
    const bool changes = want != body;
    EXPECT_EQ(mendJSONExport(body), changes);
    EXPECT_EQ(body, want);
  }
}

// Both bodies are written out here because jsonExport builds input and expectation alike in the
// table, where a mistake in its layout could cancel out. One comma goes in and one comes out, so
// the length stays the same.
TEST(MendJSONExport, WritesTheCommasOfThePrintsExactly) {
  Body body =
      "{ \"about\": \"RRDtool graph JSON output\",  \"meta\": {    \"start\": 1,    \"end\": 2,"
      "    \"step\": 1,    \"legend\": [      \"a\"          ]    \"prints\": [        { "
      "\"print\": \"1\" },        { \"print\": \"2\" }        ],     },  \"data\": [    [ null ]  "
      "]}";
  ASSERT_TRUE(mendJSONExport(body));
  EXPECT_EQ(
      body,
      "{ \"about\": \"RRDtool graph JSON output\",  \"meta\": {    \"start\": 1,    \"end\": "
      "2,    \"step\": 1,    \"legend\": [      \"a\"          ],    \"prints\": [        { "
      "\"print\": \"1\" },        { \"print\": \"2\" }        ]     },  \"data\": [    [ null "
      "]  ]}");
}

// Outputs of other shapes are nobody's to mend.
TEST(MendJSONExport, LeavesOtherShapes) {
  // The first body has a legend with a backslash but no "meta" around it and a wrong closing
  // bracket; the last has a trailing comma, but in an array that is not "prints".
  for (std::string body : {std::string("{ \"legend\": [ \"a\\b\" ] ]"), std::string("\"open"),
                           std::string(""), std::string("{ \"x\": [ \"a\\tb\", ] }")}) {
    const std::string before = body;
    Body mended = body;
    EXPECT_FALSE(mendJSONExport(mended)) << before;
    body = mended.str();
    EXPECT_EQ(body, before);
  }
}

TEST(MendXMLExport, Table) {
  const std::string ff = "\xEF\xBF\xBD";  // U+FFFD
  struct XMLCase {
    std::string name;
    Texts legends, prints;
    Texts wantLegends, wantPrints;  // empty: the body stays as it is
    // Used only when wantLegends is not empty. Plain ASCII input can still need "UTF-8": the
    // control byte in "c\001d" becomes U+FFFD, whose bytes are above 0x7F.
    std::string wantEncoding;
  };
  // A ">" is escaped only behind "]]", so "x>y" and "]>" keep theirs. The UTF-8 cases want the
  // same texts back, since only the declared encoding changes.
  const std::vector<XMLCase> cases = {
      {"plain", {"in", "", "out"}, {"5.67"}, {}, {}, ""},
      {"printable ASCII but markup", {"a\\:b \"%'/~\x7F", "x>y", "]]"}, {"a\\\\b\t"}, {}, {}, ""},
      {"markup",
       {"a<b&c", "</entry>", "]]>", "]>"},
       {"<&>2.7"},
       {"a&lt;b&amp;c", "&lt;/entry>", "]]&gt;", "]>"},
       {"&lt;&amp;>2.7"},
       "ISO-8859-1"},
      {"UTF-8", {"h\xC3\xB6he", "\xE2\x82\xAC"}, {}, {"h\xC3\xB6he", "\xE2\x82\xAC"}, {}, "UTF-8"},
      {"UTF-8 in a print only", {"a"}, {"\xC3\xB6"}, {"a"}, {"\xC3\xB6"}, "UTF-8"},
      {"carriage return, tab, other control bytes",
       {"cr\rx", "t\tb", "c\001d"},
       {"\x1f"},
       {"cr&#13;x", "t\tb", "c" + ff + "d"},
       {ff},
       "UTF-8"},
      {"bytes that are not UTF-8 or not XML",
       {"bad\xFF", "\xEF\xBF\xBF", "\xEF\xBF\xBE"},
       {},
       {"bad" + ff, ff, ff},
       {},
       "UTF-8"},
      {"a text like the next line",
       {"a</entry>  <entry>b", "c"},
       {"x</print>"},
       {"a&lt;/entry>  &lt;entry>b", "c"},
       {"x&lt;/print>"},
       "ISO-8859-1"},
      // Each text is read from its own line, so one that copies rrdtool's
      // layout exactly is still one text.
      {"a legend like the next entry",
       {"x</entry>      <entry>y", "z"},
       {},
       {"x&lt;/entry>      &lt;entry>y", "z"},
       {},
       "ISO-8859-1"},
      {"the last legend like the end of the head",
       {"p", "q</entry>    </legend>  </meta>"},
       {},
       {"p", "q&lt;/entry>    &lt;/legend>  &lt;/meta>"},
       {},
       "ISO-8859-1"},
      {"a print like the next print and like the end of the head",
       {"a"},
       {"1.0</print>        <print>x", "2.0</print>    </prints>  </meta>"},
       {"a"},
       {"1.0&lt;/print>        &lt;print>x", "2.0&lt;/print>    &lt;/prints>  &lt;/meta>"},
       "ISO-8859-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lines are kept apart because the joined body no longer shows where each ended. The ends
    // count in the body before the mend: 43 for the declaration, 43 again for the empty line, then
    // 50 for "<xport>".
    const Texts lines = xmlExportLines(c.legends, c.prints, "ISO-8859-1");
    Body body = joinLines(lines);
    std::string want =
        c.wantLegends.empty() ? body.str() : xmlExport(c.wantLegends, c.wantPrints, c.wantEncoding);
    const bool changes = want != body;
    EXPECT_EQ(mendXMLExport(body, lineEnds(lines)), changes);
    EXPECT_EQ(body, want);
  }
}

// Outputs of other shapes, and outputs whose line ends do not reach the end
// of the head, are left as they are.
TEST(MendXMLExport, LeavesOtherShapes) {
  // Index 10 holds the entry, 11 "</legend>", 13 the print and 15 "  </meta>". The first 11 lines
  // thus stop right behind the entry, and the first 14 ends right behind the print.
  const Texts good = xmlExportLines({"a<b"}, {"c<d"}, "ISO-8859-1");
  const Texts noLegendEnd(good.begin(), good.begin() + 11);
  const Texts foreign = {"<?xml version=\"1.0\"?>", "<xport>", "<legend>", "<entry>a<b</entry>"};
  const std::vector<size_t> all = lineEnds(good);
  struct Case {
    std::string name, body;
    std::vector<size_t> ends;
  };
  // Apart from the empty body, each case holds a raw "<" in a text, so it stays unchanged because
  // of its shape or its line ends and not for want of something to mend. The last case names an
  // end one byte past the body, which must be refused and not read.
  const std::vector<Case> cases = {
      {"cut before </legend>", joinLines(noLegendEnd), lineEnds(noLegendEnd)},
      {"UTF-8 declared", xmlExport({"a<b"}, {}, "UTF-8"),
       lineEnds(xmlExportLines({"a<b"}, {}, "UTF-8"))},
      {"not rrdtool's layout", joinLines(foreign), lineEnds(foreign)},
      {"empty", "", {}},
      {"no line ends", joinLines(good), {}},
      {"line ends up to the prints only", joinLines(good), {all.begin(), all.begin() + 14}},
      {"line ends past the body", joinLines(good), {all.front(), joinLines(good).size() + 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Body mended = c.body;
    EXPECT_FALSE(mendXMLExport(mended, c.ends));
    EXPECT_EQ(mended, c.body);
  }
}

}  // namespace
}  // namespace tarvex::endpoints
