// End-to-end tests of the graph, xport and metric-listing endpoints through
// the built server over loopback HTTP, with the real rrdtool and rrd files
// made at fixed times: image signatures, exports compared with what rrdtool
// itself writes, listings with globs, the exact refusals, and failures of
// the listing command as the client and the log see them.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness.hpp"
#include "support/json_checker.hpp"

namespace tarvex::e2e {
namespace {

using testsupport::isJson;

// The cast comes before the shift because shifting a plain int by 32 bits is undefined. The value
// is 4294967296, so the SVG test expects its first graph request to log as id=4294967297.
constexpr std::uint64_t kConn = std::uint64_t{1} << 32;

// Encodes names and values separately, so an '&', '=' or '#' inside a graph specification stays
// part of its value. Pairs keep the given order and may repeat a name: {{"start","1"},{"end","2"}}
// gives start=1&end=2, and an empty list gives an empty string.
std::string query(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string q;
  for (const auto& [k, v] : params) {
    if (!q.empty()) q += '&';
    q += percentEncode(k);
    q += '=';
    q += percentEncode(v);
  }
  return q;
}

// What rrdtool itself answers to one remote-control command line, with its
// output lines joined without line ends and the end line dropped.
std::string rawRemoteControl(const std::string& line) {
  RunOptions o;
  o.searchPath = true;
  // The line feed completes the command. When the input then ends, rrdtool leaves its
  // remote-control loop and exits, which the status check below relies on.
  o.input = line + "\n";
  RunResult r = runProgram({"rrdtool", "-"}, o);
  EXPECT_EQ(r.exitStatus, 0) << r.describe();
  std::string joined;
  for (const auto& l : splitLines(r.out)) {
    // The closing OK line carries timings that differ from run to run, so it must stay out of a
    // byte-for-byte comparison. An answer without that line is joined to its end, error text
    // included.
    if (l.starts_with("OK ")) break;
    joined += l;
  }
  return joined;
}

class EndpointsE2E : public TwoRrdFilesTest {
 protected:
  // The base fixture must run first, since the listing script names the rrd files that it makes.
  void SetUp() override {
    TwoRrdFilesTest::SetUp();
    list_ = writeListing();
  }

  // A server with the listing command `list` (none when empty).
  std::unique_ptr<ServerProcess> start(const std::string& list, const std::string& extra = "") {
    // The extra settings come first and must end with their own line feed, or the listing setting
    // would run on from their last line.
    std::string config = extra;
    if (!list.empty()) config += "list_rrds_command = \"" + list + "\"\n";
    auto s = std::make_unique<ServerProcess>(dir_, config);
    // A fatal assertion can't be used in a function that returns a value, so this only records the
    // failure. That is why the tests assert started() again before they use the server.
    EXPECT_TRUE(s->started()) << s->startFailure();
    return s;
  }

  // Names the AVERAGE values of data source "in" as a, the name that the LINE1 and XPORT words of
  // the tests refer to. The path goes in as it is, and rrdtool splits a DEF at colons.
  std::string defA() const { return "DEF:a=" + a_ + ":in:AVERAGE"; }

  std::string list_;
};

TEST_F(EndpointsE2E, GraphsAsSVGAndPNG) {
  auto server = start(list_);
  ASSERT_TRUE(server->started());
  const std::string spec = defA() + " LINE1:a#ff0000:'in bytes'";
  auto svg = server->get("/api/v1/graph?" +
                         query({{"start", "1700000000"}, {"end", "1700004000"}, {"graph", spec}}));
  EXPECT_EQ(svg.status, 200) << svg.body;
  EXPECT_EQ(svg.header("Content-Type").value_or(""), "image/svg+xml");
  EXPECT_TRUE(svg.body.starts_with("<?xml")) << svg.body.substr(0, 80);
  EXPECT_NE(svg.body.find("<svg"), std::string::npos);
  auto line = server->waitForLogLine("id=" + std::to_string(kConn + 1) + " rendering with args: ");
  ASSERT_TRUE(line.has_value()) << server->log();
  EXPECT_TRUE(
      line->ends_with("rendering with args: [graph - --start=1700000000 --end=1700004000 "
                      "--imgformat=SVG -- " +
                      defA() + R"( LINE1:a#ff0000:in\x20bytes])"))
      << *line;

  auto png = server->get("/api/v1/graph?" + query({{"graph", spec},
                                                   {"imgformat", "PNG"},
                                                   {"start", "1700000000"},
                                                   {"end", "1700004000"},
                                                   {"only-graph", "on"}}));
  EXPECT_EQ(png.status, 200) << png.body;
  EXPECT_EQ(png.header("Content-Type").value_or(""), "image/png");
  EXPECT_TRUE(png.body.starts_with("\x89PNG\r\n\x1a\n"));
  EXPECT_EQ(png.header("Content-Length").value_or(""), std::to_string(png.body.size()));
}

TEST_F(EndpointsE2E, ExportsAsRRDToolWritesThem) {
  auto server = start(list_);
  ASSERT_TRUE(server->started());
  const std::string spec = defA() + " XPORT:a:in";
  // These options must match the times sent in the queries below. A fixed range also lets two
  // separate runs give equal output, which a range relative to now would not.
  const std::string raw = "--start=1700000000 --end=1700004000";
  auto json = server->get("/api/v1/xport?" +
                          query({{"xport", spec}, {"start", "1700000000"}, {"end", "1700004000"}}));
  EXPECT_EQ(json.status, 200) << json.body;
  EXPECT_EQ(json.header("Content-Type").value_or(""), "application/json; charset=utf8");
  EXPECT_EQ(json.body.find('\n'), std::string::npos);
  EXPECT_TRUE(isJson(json.body)) << json.body;
  // With no format given the server is expected to add --json. Both sides have had their line ends
  // removed, so the bodies can be compared whole.
  EXPECT_EQ(json.body, rawRemoteControl("xport " + raw + " --json -- " + spec));

  // A form POST, as the index page's forms could send it.
  auto xml = server->request(
      "POST", "/api/v1/xport", {"Content-Type: application/x-www-form-urlencoded"},
      query({{"format", "xml"}, {"xport", spec}, {"start", "1700000000"}, {"end", "1700004000"}}));
  EXPECT_EQ(xml.status, 200) << xml.body;
  EXPECT_EQ(xml.header("Content-Type").value_or(""), "application/xml; charset=utf8");
  EXPECT_TRUE(xml.body.starts_with("<?xml")) << xml.body.substr(0, 80);
  // XML is what rrdtool xport writes without --json, so the expected command merely leaves that
  // option out.
  EXPECT_EQ(xml.body, rawRemoteControl("xport " + raw + " -- " + spec));
}

// An export larger than a pipe and than the line reader's buffer arrives
// whole: rrdtool writes it in pieces that the server reads as they come.
TEST_F(EndpointsE2E, LargeExportsArriveWhole) {
  auto server = start(list_);
  ASSERT_TRUE(server->started());
  std::string spec = defA();
  // Exports the same values under a thousand legends, c0 to c999. This adds 12890 characters to
  // the specification before encoding, which travels in a POST body instead of the request line.
  for (int i = 0; i < 1000; ++i) spec += " XPORT:a:c" + std::to_string(i);
  const std::string want =
      rawRemoteControl("xport --start=1700000000 --end=1700004000 --json -- " + spec);
  // Guards the premise of the test: 65536 bytes is the usual capacity of a Linux pipe, and a
  // smaller export could pass without being read in pieces.
  ASSERT_GT(want.size(), 2u * 65536);
  // Repeating the request would also show bytes left over from one large answer at the start of
  // the next.
  for (int i = 0; i < 3; ++i) {
    auto r = server->request(
        "POST", "/api/v1/xport", {"Content-Type: application/x-www-form-urlencoded"},
        query({{"xport", spec}, {"start", "1700000000"}, {"end", "1700004000"}}));
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
    EXPECT_EQ(r.body, want) << i;
  }
}

// Exports of megabytes, as JSON and as XML and two at a time, arrive as
// rrdtool writes them (its lines joined), again and again: the answer's
// block grows as the output comes and is given back after each answer.
TEST_F(EndpointsE2E, ExportsOfMegabytesArriveAsRRDToolWritesThem) {
  const testsupport::RrdLayout layout{.step = 60, .dataSources = {"a", "b", "c"}, .rows = 30000};
  const std::string big = dir_.file("big.rrd");
  ASSERT_TRUE(
      testsupport::makeRrd(big, layout, testsupport::rrdUpdates(layout, 30000, {1, 7, 13})));
  std::string spec;
  for (const char* ds : {"a", "b", "c"}) {
    spec += std::string(spec.empty() ? "" : " ") + "DEF:" + ds + "=" + big + ":" + ds + ":AVERAGE";
  }
  for (int i = 0; i < 4; ++i) {
    for (const char* ds : {"a", "b", "c"})
      spec += " XPORT:" + std::string(ds) + ":" + ds + std::to_string(i);
  }
  const std::string range = "--start=1700000000 --end=1701800000 --maxrows=40000";
  struct Case {
    std::string format;
    std::string want;
  } cases[] = {
      {"json", rawRemoteControl("xport " + range + " --json -- " + spec)},
      {"xml", rawRemoteControl("xport " + range + " -- " + spec)},
  };
  for (const auto& c : cases) ASSERT_GT(c.want.size(), 4u << 20) << c.format;

  auto server = start(list_);
  ASSERT_TRUE(server->started());
  for (int round = 0; round < 2; ++round) {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (const auto& c : cases) {
      threads.emplace_back([&] {
        auto r = server->request("POST", "/api/v1/xport",
                                 {"Content-Type: application/x-www-form-urlencoded"},
                                 query({{"format", c.format},
                                        {"xport", spec},
                                        {"start", "1700000000"},
                                        {"end", "1701800000"},
                                        {"maxrows", "40000"}}));
        EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
        EXPECT_EQ(r.header("Content-Length").value_or(""), std::to_string(c.want.size()));
        if (r.body == c.want) ++good;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 2) << "round " << round;
  }
}

TEST_F(EndpointsE2E, ConcurrentExportsAgree) {
  auto server = start(list_);
  ASSERT_TRUE(server->started());
  const std::string target =
      "/api/v1/xport?" +
      query({{"xport", defA() + " XPORT:a"}, {"start", "1700000000"}, {"end", "1700004000"}});
  // The reference is the server's own answer to a lone request, so this test checks agreement
  // under load; ExportsAsRRDToolWritesThem checks the content against rrdtool.
  const std::string want = server->get(target).body;
  ASSERT_FALSE(want.empty());
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // Each thread sends its ten requests over one kept connection. The captured references stay
      // valid because the threads are joined before the test returns.
      RawConnection c(server->port());
      for (int i = 0; i < 10; ++i) {
        Exchange ex = c.exchange(buildRequest("GET", target), 1);
        if (ex.responses.size() == 1 && ex.responses[0].status == 200 &&
            ex.responses[0].body == want)
          ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Eight threads with ten requests each make 80. A lost, refused or differing answer just isn't
  // counted, so any of them shows up here as a smaller number.
  EXPECT_EQ(good.load(), 80);
}

// The legends and printed values of an export, as a strict parser reads
// them: python3's json (which refuses control bytes in strings, bytes that
// are not UTF-8, and NaN) or its expat-based XML reader. Each text hex-coded
// on a line of its own behind "L " or "P "; a parse failure fails the run.
constexpr const char kReadExportTexts[] = R"(import sys, json
import xml.etree.ElementTree as ET
body = sys.stdin.buffer.read()
if sys.argv[1] == "json":
    def refuse(name):
        raise ValueError("not JSON: " + name)
    meta = json.loads(body, parse_constant=refuse)["meta"]
    legends = meta["legend"]
    prints = [p["print"] for p in meta.get("prints", [])]
else:
    meta = ET.fromstring(body).find("meta")
    legends = [e.text or "" for e in meta.find("legend")]
    prints = [p.text or "" for p in meta.findall("prints/print")]
for kind, texts in (("L", legends), ("P", prints)):
    for t in texts:
        print(kind, t.encode("utf-8").hex())
)";

struct ExportTexts {
  std::vector<std::string> legends, prints;
};

ExportTexts readExportTexts(const std::string& body, const std::string& format) {
  RunOptions o;
  o.searchPath = true;
  o.input = body;
  RunResult r = runProgram({"python3", "-c", kReadExportTexts, format}, o);
  EXPECT_EQ(r.exitStatus, 0) << format << " does not parse: " << r.describe() << "\n" << body;
  ExportTexts texts;
  for (const auto& line : splitLines(r.out)) {
    std::string text;
    for (size_t i = 2; i + 1 < line.size(); i += 2) {
      text += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
    }
    (line.starts_with("L ") ? texts.legends : texts.prints).push_back(text);
  }
  return texts;
}

// Legends and printed values of every kind the remote-control line can
// carry, exported as JSON and as XML by the real rrdtool: each answer parses
// strictly and gives back the texts as rrdtool holds them (after its own
// unescaping of "\:"). A text that XML cannot hold reads back with U+FFFD in
// place of what it cannot hold.
TEST_F(EndpointsE2E, ExportTextsReadBackAsSent) {
  auto server = start(list_);
  ASSERT_TRUE(server->started());
  const std::string ff = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string text;                      // as rrdtool holds it
    bool printable = true;                 // rrdtool takes it in a PRINT format too
    std::optional<std::string> json, xml;  // read back, when not the text itself
  };
  const std::vector<Case> cases = {
      {"in"},
      {"in bytes, out"},
      {"C:\\temp"},
      {"a\\nb \\u0041 \\/ \\b"},
      {"two\\\\"},
      {"end\\"},
      {"tab\there"},
      {"cr\rx", true, std::nullopt, std::nullopt},
      {"c\001d\x1f", true, std::nullopt, "c" + ff + "d" + ff},
      {"h\xC3\xB6he \xE2\x82\xAC \xF0\x9F\x93\x88"},
      {"bad\xFF", false, "bad" + ff, "bad" + ff},
      {"a<b&c"},
      {"x > y ]]> ]]"},
      {"</entry></legend> <print>&amp;&#13;"},
      {"{}[],: ,]} ,\x7F"},
  };
  std::string spec = defA() + " VDEF:m=a,MAXIMUM 'PRINT:m:%.2lf'";
  std::vector<std::string> legends{""}, prints;
  std::vector<std::string> jsonLegends{""}, jsonPrints, xmlLegends{""}, xmlPrints;
  std::string words = " XPORT:a";
  for (const auto& c : cases) {
    std::string sent;  // a colon escaped as rrdtool reads it
    for (char ch : c.text) sent += ch == ':' ? std::string("\\:") : std::string(1, ch);
    words += " 'XPORT:a:" + sent + "'";
    jsonLegends.push_back(c.json.value_or(c.text));
    xmlLegends.push_back(c.xml.value_or(c.text));
    if (c.printable) {
      spec += " 'PRINT:m:" + sent + "%.2lf'";
      jsonPrints.push_back(c.json.value_or(c.text));
      xmlPrints.push_back(c.xml.value_or(c.text));
    }
  }
  spec += words;
  for (const std::string format : {"json", "xml"}) {
    SCOPED_TRACE(format);
    auto r = server->request(
        "POST", "/api/v1/xport", {"Content-Type: application/x-www-form-urlencoded"},
        query(
            {{"format", format}, {"xport", spec}, {"start", "1700000000"}, {"end", "1700004000"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    ExportTexts got = readExportTexts(r.body, format);
    ASSERT_EQ(got.prints.size(), jsonPrints.size() + 1);
    // The first print is the plain value; each other one is its text and
    // that value.
    const std::string value = got.prints[0];
    EXPECT_TRUE(std::regex_match(value, std::regex("[0-9]+\\.[0-9]{2}"))) << value;
    std::vector<std::string> wantPrints{value};
    for (const auto& p : format == std::string("json") ? jsonPrints : xmlPrints) {
      wantPrints.push_back(p + value);
    }
    EXPECT_EQ(got.legends, format == std::string("json") ? jsonLegends : xmlLegends);
    EXPECT_EQ(got.prints, wantPrints);
  }
}

// Texts that copy rrdtool's own XML layout, and texts last on the command
// line that end in bytes rrdtool trims from a line's end: as JSON and as
// XML, each answer parses and gives every legend and printed value back as
// sent (a printed value is the number and its text).
TEST_F(EndpointsE2E, ExportTextsLikeTheLayoutOrEndingInTrimmedBytesReadBackAsSent) {
  auto server = start(list_);
  ASSERT_TRUE(server->started());
  struct Case {
    std::vector<std::string> legends, prints;  // prints and then legends end the line
  };
  const Case cases[] = {
      {{"x</entry>      <entry>y", "z"}, {}},
      {{"p", "q</entry>    </legend>  </meta>"}, {}},
      {{"a"}, {"</print>    </prints>  </meta>"}},
      {{"a"}, {"</print>        <print>x"}},
      {{"\xE6\xB8\xA9\xE5\xBA\xA6"}, {}},
      {{"Durchflu\xC3\x9F"}, {}},
      {{"tab\t"}, {}},
      {{"x\xEF\xBF\xBD"}, {}},
      {{"a"}, {"\xC3\x9F"}},
  };
  for (const auto& c : cases) {
    std::string spec = defA() + " VDEF:m=a,MAXIMUM";
    for (const auto& l : c.legends) spec += " 'XPORT:a:" + l + "'";
    for (const auto& p : c.prints) spec += " 'PRINT:m:%.2lf" + p + "'";
    for (const std::string format : {"json", "xml"}) {
      SCOPED_TRACE(format + ": " + spec);
      auto r = server->request("POST", "/api/v1/xport",
                               {"Content-Type: application/x-www-form-urlencoded"},
                               query({{"format", format},
                                      {"xport", spec},
                                      {"start", "1700000000"},
                                      {"end", "1700004000"}}));
      ASSERT_EQ(r.status, 200) << r.body;
      ExportTexts got = readExportTexts(r.body, format);
      EXPECT_EQ(got.legends, c.legends);
      ASSERT_EQ(got.prints.size(), c.prints.size());
      for (size_t i = 0; i < c.prints.size(); ++i) {
        EXPECT_TRUE(std::regex_match(got.prints[i], std::regex("[0-9]+\\.[0-9]{2}.*")));
        EXPECT_EQ(got.prints[i].substr(got.prints[i].find('.') + 3), c.prints[i]);
      }
    }
  }
}

// An export whose texts rrdtool writes well-formed is its output byte for
// byte, in XML also with printed values (JSON with printed values is always
// mended: rrdtool misplaces two commas there).
TEST_F(EndpointsE2E, WellFormedExportsStayAsRRDToolWritesThem) {
  auto server = start(list_);
  ASSERT_TRUE(server->started());
  const std::string raw = "--start=1700000000 --end=1700004000";
  struct Case {
    std::string format, spec;
  };
  const std::string plain = defA() + " XPORT:a:in 'XPORT:a:out bytes, max' XPORT:a";
  const Case cases[] = {
      {"json", plain + " 'XPORT:a:h\xC3\xB6he > <>'"},
      {"xml", plain + " 'XPORT:a:a\\b C\\:\\temp'"},
      {"xml", plain + " VDEF:m=a,MAXIMUM 'PRINT:m:max %.2lf' PRINT:m:%.1lf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    auto r = server->get("/api/v1/xport?" + query({{"format", c.format},
                                                   {"xport", c.spec},
                                                   {"start", "1700000000"},
                                                   {"end", "1700004000"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    std::vector<std::string> words;
    std::string line = "xport " + raw + (c.format == "json" ? " --json" : "") + " -- " + c.spec;
    EXPECT_EQ(r.body, rawRemoteControl(line));
    (void)readExportTexts(r.body, c.format);
  }
}

TEST_F(EndpointsE2E, ListsMetrics) {
  auto server = start(list_);
  ASSERT_TRUE(server->started());
  const std::string all =
      "[\"" + a_ + ":in\",\"" + a_ + ":out\",\"" + b_ + ":in\",\"" + b_ + ":out\"]";
  struct Case {
    std::string query;
    std::string body;
  };
  // The third glob decodes to **:{out,none}. "**" crosses slashes but "*" does not, so "*" matches
  // no metric, as their names start with a full path. An empty glob also matches nothing, unlike
  // an absent one, which lists everything.
  const Case cases[] = {
      {"", all},
      {"glob=**", all},
      {"glob=%2A%2A%3A%7Bout%2Cnone%7D", "[\"" + a_ + ":out\",\"" + b_ + ":out\"]"},
      {"glob=" + percentEncode("**/a.rrd:*"), "[\"" + a_ + ":in\",\"" + a_ + ":out\"]"},
      {"glob=*", "[]"},
      {"glob=", "[]"},
  };
  for (const auto& c : cases) {
    auto r = server->get("/api/v1/list_metrics?" + c.query);
    EXPECT_EQ(r.status, 200) << c.query << ": " << r.body;
    EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json; charset=utf8");
    EXPECT_EQ(r.body, c.body) << c.query;
  }
}

// Text from a request reaches the log with its control bytes, spaces and
// backslashes escaped (and in the command's words, bytes that are not
// UTF-8): a line feed cannot forge a line, a space cannot plant a field, an
// escape sent reads apart from one written, CR and ESC never reach a
// terminal, and an ordinary path logs byte for byte as it is.
TEST_F(EndpointsE2E, LogLinesCannotBeForged) {
  const std::string listing =
      dir_.write("odd-list.sh", "#!/bin/sh\nprintf '/no/such\\033[2J\\r.rrd\\n'\n", 0755);
  auto server = start(listing);
  ASSERT_TRUE(server->started());
  const std::string forged =
      "2001/01/01 00:00:00 id=1 method=GET path=/admin status=200 duration=1s";
  const std::string forgedLogged =
      R"(2001/01/01\x2000:00:00\x20id=1\x20method=GET\x20path=/admin\x20status=200\x20duration=1s)";
  struct Case {
    std::string target;
    int status;
    std::string logged;  // a part of the request's log line
  };
  const Case cases[] = {
      {"/x%0a2001/01/01%2000:00:00%20id=1%20method=GET%20path=/admin%20status=200%20duration=1s",
       404, " path=/x\\x0a" + forgedLogged + " status=404 duration="},
      {"/api/v1/ping%0aid=1%20method=GET%20path=/forged%20status=200", 404,
       R"( path=/api/v1/ping\x0aid=1\x20method=GET\x20path=/forged\x20status=200 status=404 )"},
      {"/a%5cx0a/b", 404, R"( path=/a\x5cx0a/b status=404 )"},
      {"/y%0d%1b[31mz%00%7f", 404, " path=/y\\x0d\\x1b[31mz\\x00\\x7f status=404 "},
      {"/caf%C3%A9-au-lait/100%25/%2541/%E6%97%A5%E6%9C%AC", 404,
       " path=/caf\xc3\xa9-au-lait/100%/%41/\xe6\x97\xa5\xe6\x9c\xac status=404 "},
      {"/api/v1/graph?" + query({{"start", "1700000000"},
                                 {"end", "1700004000"},
                                 {"title", "t\n" + forged + "\x1b[2J"},
                                 {"graph", defA() + " LINE1:a#ff0000"}}),
       200,
       " rendering with args: [graph - --start=1700000000 --end=1700004000 --title=t\\x0a" +
           forgedLogged + "\\x1b[2J --imgformat=SVG -- " + defA() + " LINE1:a#ff0000]"},
      {"/api/v1/xport?" +
           query({{"start", "1700000000\r\n" + forged}, {"xport", defA() + " XPORT:a"}}),
       400,
       " rendering with args: [xport --start=1700000000\\x0d\\x0a" + forgedLogged + " --json -- " +
           defA() + " XPORT:a]"},
      {"/api/v1/xport?" +
           query({{"start", "\xff x\\y"}, {"xport", defA() + " XPORT:a:\xe6\xb8\xa9"}}),
       400,
       R"( rendering with args: [xport --start=\xff\x20x\x5cy --json -- )" + defA() +
           " XPORT:a:\xe6\xb8\xa9]"},
      {"/api/v1/list_metrics", 200, " error running rrdtool info on \"/no/such\\x1b[2J\\r.rrd\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse r = server->get(c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_TRUE(server->waitForLogLine(c.logged).has_value()) << server->log();
  }
  // Every line is one of the server's own, and no raw control byte is left.
  const std::regex own(std::string("^") + kLogPrefixPattern + ".*");
  for (const std::string& line : server->logLines()) {
    EXPECT_TRUE(std::regex_match(line, own)) << line;
    EXPECT_FALSE(line.starts_with("2001/")) << line;
    for (char ch : line) {
      auto b = static_cast<unsigned char>(ch);
      EXPECT_TRUE(b >= 0x20 && b != 0x7f) << "control byte " << int{b} << " in " << line;
    }
  }
}

TEST_F(EndpointsE2E, RefusalsInCheckOrder) {
  auto server = start(list_);
  ASSERT_TRUE(server->started());
  struct Case {
    std::string target;
    std::string body;
  };
  // Several rows hold two faults to pin which is reported. Of the unknown names foo and bar, bar
  // is named although it comes second; an unknown name precedes a missing specification, and a
  // splitting error precedes the unsupported GIF. Of two formats the first counts. For a missing
  // rrd file the graph error keeps its final line feed, while the export error has none.
  const Case cases[] = {
      {"/api/v1/graph?foo=1&bar=2&graph=x", "unknown query param: \"bar\""},
      {"/api/v1/graph?bar=2", "unknown query param: \"bar\""},
      {"/api/v1/graph?start=1", "empty graph specification"},
      {"/api/v1/graph?graph=%22x&imgformat=GIF",
       "unable to perform arg splitting on graph specification: No closing quotation"},
      {"/api/v1/graph?graph=x&imgformat=png", "graph api does not support the \"png\" format"},
      {"/api/v1/graph?graph=DEF:a=" + percentEncode(dir_.file("none.rrd")) +
           ":in:AVERAGE+LINE1:a%23ff0000",
       "ERROR: opening '" + dir_.file("none.rrd") + "': No such file or directory\n"},
      {"/api/v1/xport?format=csv&format=json&xport=x", "invalid format: \"csv\""},
      {"/api/v1/xport?imgformat=PNG", "unknown query param: \"imgformat\""},
      {"/api/v1/xport?xport=", "empty xport specification"},
      {"/api/v1/xport?xport=x%5C",
       "unable to perform arg splitting on xport specification: No escaped character"},
      {"/api/v1/xport?xport=%27a%22b%27", "unable to quote \"a\\\"b\" for rrdtool remote control"},
      {"/api/v1/xport?xport=DEF:a=" + percentEncode(dir_.file("none.rrd")) + ":in:AVERAGE+XPORT:a",
       "ERROR: opening '" + dir_.file("none.rrd") + "': No such file or directory"},
      {"/api/v1/list_metrics?glob=**&x2=1", "unknown query param: \"x2\""},
      {"/api/v1/list_metrics?glob=%5B", "unable to compile glob: unexpected end of input"},
      {"/api/v1/list_metrics?glob=%5Bz-a%5D",
       "unable to compile glob: hi character 'a' should be greater than lo 'z'"},
  };
  for (const auto& c : cases) {
    auto r = server->get(c.target);
    EXPECT_EQ(r.status, 400) << c.target;
    EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; charset=utf8") << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

TEST_F(EndpointsE2E, ListingDisabledAnd501) {
  auto server = start("");
  ASSERT_TRUE(server->started());
  // Either parameter alone would be refused with 400 if listing were enabled, so the 501 shows
  // that this check comes before both.
  auto r = server->get("/api/v1/list_metrics?bogus=1&glob=%5B");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body, "listing not enabled");
  EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
}

TEST_F(EndpointsE2E, ListingFailuresAreServerErrors) {
  // The script causes two separate failures. The missing file's info error is only logged, while
  // the exit status of 1 fails the whole request, although a readable file was listed first.
  const std::string failing = dir_.write(
      "fail.sh", "#!/bin/sh\nprintf '%s\\n' '" + a_ + "' '" + dir_.file("none.rrd") + "'\nexit 1\n",
      0755);
  auto server = start(failing);
  ASSERT_TRUE(server->started());
  auto r = server->get("/api/v1/list_metrics");
  EXPECT_EQ(r.status, 500);
  // The client gets a general message; the cause is looked for in the log below.
  EXPECT_EQ(r.body, "internal error serving request");
  EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; charset=utf8");
  EXPECT_TRUE(server->waitForLogLine("error serving request: listing command failed: exit status 1")
                  .has_value())
      << server->log();
  EXPECT_TRUE(server
                  ->waitForLogLine("error running rrdtool info on \"" + dir_.file("none.rrd") +
                                   "\": ERROR: opening ")
                  .has_value())
      << server->log();
}

TEST_F(EndpointsE2E, HangingListingEndsAtItsLimit) {
  // With exec the sleeping process is the one the server started, so killing it leaves no second
  // process holding the output open.
  const std::string hanging =
      dir_.write("hang.sh", "#!/bin/sh\nprintf '%s\\n' '" + a_ + "'\nexec sleep 60\n", 0755);
  auto server = start(hanging, "list_rrds_timeout = \"1s\"\n");
  ASSERT_TRUE(server->started());
  auto started = std::chrono::steady_clock::now();
  auto r = server->get("/api/v1/list_metrics");
  EXPECT_EQ(r.status, 500);
  // The bound lies well above the limit of 1 second but below the 60 seconds of sleep, so a server
  // that waited for the command to finish would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_TRUE(
      server->waitForLogLine("error serving request: listing command failed: signal: killed")
          .has_value())
      << server->log();
  // The server still serves after that.
  auto after = server->get("/api/v1/graph?graph=" + percentEncode(defA() + " LINE1:a#ff0000"));
  EXPECT_EQ(after.status, 200);
}

}  // namespace
}  // namespace tarvex::e2e
