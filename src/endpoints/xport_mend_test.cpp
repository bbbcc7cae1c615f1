#include "endpoints/xport_mend.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvex::endpoints {
namespace {

using Texts = std::vector<std::string>;

// rrdtool 1.7's --json output with its lines joined: legends and printed
// values as given, one data row. `mended` writes the commas where they
// belong, as the mend does.
std::string jsonExport(const Texts& legends, const Texts& prints, bool mended) {
  std::string s =
      "{ \"about\": \"RRDtool graph JSON output\",  \"meta\": {    \"start\": 1700000040,"
      "    \"end\": 1700000160,    \"step\": 60,    \"legend\": [";
  for (size_t i = 0; i < legends.size(); ++i) {
    s += "      \"" + legends[i] + "\"" + (i + 1 < legends.size() ? "," : "");
  }
  s += "          ]";
  if (!prints.empty()) {
    if (mended) s += ",";
    s += "    \"prints\": [";
    for (size_t i = 0; i < prints.size(); ++i) {
      s += "        { \"print\": \"" + prints[i] + "\" }" + (i + 1 < prints.size() ? "," : "");
    }
    s += mended ? "        ]" : "        ],";
  }
  return s + "     },  \"data\": [    [ 1.0000000000e+00 ]  ]}";
}

// rrdtool 1.7's XML output with its lines joined, in the given encoding.
std::string xmlExport(const Texts& legends, const Texts& prints, const std::string& encoding) {
  std::string s = "<?xml version=\"1.0\" encoding=\"" + encoding +
                  "\"?><xport>  <meta>    <start>1700000040</start>    <end>1700000160</end>"
                  "    <step>60</step>    <rows>1</rows>    <columns>" +
                  std::to_string(legends.size()) + "</columns>    <legend>";
  for (const auto& l : legends) s += "      <entry>" + l + "</entry>";
  s += "    </legend>";
  if (!prints.empty()) {
    s += "    <prints>";
    for (const auto& p : prints) s += "        <print>" + p + "</print>";
    s += "    </prints>";
  }
  return s + "  </meta>  <data>    <row><v>1.0000000000e+00</v></row>  </data></xport>";
}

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
    std::string want =
        c.wantLegends.empty() ? body.str() : jsonExport(c.wantLegends, c.wantPrints, true);
    const bool changes = want != body;
    EXPECT_EQ(mendJSONExport(body), changes);
    EXPECT_EQ(body, want);
  }
}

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
    std::string wantEncoding;
  };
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Body body = xmlExport(c.legends, c.prints, "ISO-8859-1");
    std::string want =
        c.wantLegends.empty() ? body.str() : xmlExport(c.wantLegends, c.wantPrints, c.wantEncoding);
    const bool changes = want != body;
    EXPECT_EQ(mendXMLExport(body), changes);
    EXPECT_EQ(body, want);
  }
}

TEST(MendXMLExport, LeavesOtherShapes) {
  const std::string good = xmlExport({"a<b"}, {}, "ISO-8859-1");
  for (std::string body :
       {good.substr(0, good.find("</legend>")), xmlExport({"a<b"}, {}, "UTF-8"),
        std::string("<?xml version=\"1.0\"?><xport><legend><entry>a<b</entry>"), std::string("")}) {
    const std::string before = body;
    Body mended = body;
    EXPECT_FALSE(mendXMLExport(mended)) << before;
    body = mended.str();
    EXPECT_EQ(body, before);
  }
}

}  // namespace
}  // namespace tarvex::endpoints
