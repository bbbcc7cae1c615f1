// The three handlers over in-memory requests, with the real rrdtool, real rrd
// files made here at fixed times, and the real listing command through the
// shell. A small shell script stands in for the remote-control child only
// where the test needs it to be slow or to show when it was asked.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/poll_loop.hpp"
#include "endpoints/graph.hpp"
#include "endpoints/list_metrics.hpp"
#include "endpoints/rrd.hpp"
#include "endpoints/xport.hpp"
#include "rrdtool/oneshot.hpp"
#include "rrdtool/pool.hpp"
#include "rrdtool/test_util.hpp"
#include "state/scoped_config.hpp"
#include "state/state.hpp"
#include "support/files.hpp"
#include "support/json_checker.hpp"
#include "support/log_capture.hpp"
#include "support/rrd.hpp"

namespace tarvex::endpoints {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::isJson;
using testsupport::LogCapture;
using testsupport::TempDir;

// Keeps a path one shell word; the listing commands below are run by a shell, and b() has a space
// in it.
std::string q(const std::string& s) { return rrdtool::shellQuote(s); }

// Makes an rrd with the data sources in and out, updated every 300 s from
// 1700000000 on with fixed values.
void makeRRD(const std::string& path) {
  const testsupport::RrdLayout layout{.rows = 100};
  ASSERT_TRUE(testsupport::makeRrd(path, layout, testsupport::rrdUpdates(layout, 20, {1, 2})));
}

// The rrd files and the running pool are shared by the whole suite, while the configuration is new
// for each test. A test that replaces RRDToolPool must therefore put it back, or the tests after
// it run against the wrong pool.
class HandlersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    a_ = new std::string(dir_->file("a.rrd"));
    b_ = new std::string(dir_->file("sub/b c.rrd"));
    // The directory has to exist before the second rrd is made in it.
    fs::create_directory(dir_->file("sub"));
    makeRRD(*a_);
    makeRRD(*b_);
    suiteConfig_ = new ScopedConfig;
    ASSERT_TRUE(suiteConfig_->populated());
    // The pool is started from the global Config, so suiteConfig_ must be in place and populated
    // before this call.
    auto started = StartRRDToolPool();
    ASSERT_TRUE(started.has_value()) << started.error().message;
  }
  static void TearDownTestSuite() {
    // The pool goes first, while the configuration it was started with and the directory of the
    // rrd files still exist.
    RRDToolPool.reset();
    delete suiteConfig_;
    delete dir_;
  }
  // Each test starts from the default configuration; what it sets goes
  // with it.
  void SetUp() override { ASSERT_TRUE(config_.populated()); }

  // Runs the handler on a loop of its own, driven on this thread.
  static Response call(Task<> (*handler)(const Request&, Response&, const Params&, Loop&),
                       const Params& params) {
    Request req;
    req.connectionNumber = 3;
    req.requestNumber = 7;
    Response resp;
    // The loop lasts for one call but the pool outlives it, so a child given back by one call may
    // serve a later one under another loop, even on another thread.
    PollLoop loop;
    loop.run(handler(req, resp, params, loop));
    return resp;
  }

  static std::string dir() { return dir_->path(); }
  static std::string a() { return *a_; }
  static std::string b() { return *b_; }

  static TempDir* dir_;
  static std::string* a_;
  static std::string* b_;
  static ScopedConfig* suiteConfig_;  // the one the pool was started with
  ScopedConfig config_;
};
TempDir* HandlersTest::dir_;
ScopedConfig* HandlersTest::suiteConfig_;
std::string* HandlersTest::a_;
std::string* HandlersTest::b_;

// The id the log shows for the request made by call(): connection 3 in the upper 32 bits, request
// 7 in the lower ones, 12884901895 in decimal. It has to change together with the numbers set
// there.
constexpr uint64_t kId = (uint64_t{3} << 32) | 7;

// ---- graph ----

TEST_F(HandlersTest, GraphSVGAndPNG) {
  // The splitting of the specification removes the quotes, so 'in bytes' reaches rrdtool as one
  // word. The log writes its space as \x20, which leaves plain spaces to separate the words.
  const std::string def = "DEF:a=" + a() + ":in:AVERAGE LINE1:a#ff0000:'in bytes'";
  {
    LogCapture log;
    auto r = call(graphHandler, {{"start", "1700000000"}, {"end", "1700006000"}, {"graph", def}});
    log.restore();
    EXPECT_EQ(r.effectiveStatus(), 200) << r.body;
    EXPECT_EQ(r.contentType, "image/svg+xml");
    EXPECT_TRUE(r.body.starts_with("<?xml")) << r.body.substr(0, 100);
    EXPECT_NE(r.body.find("<svg"), std::string::npos);
    // The request named no format, yet --imgformat=SVG is logged: the default is written out,
    // after the options in request order and before the -- that ends them.
    EXPECT_NE(log.text().find("id=" + std::to_string(kId) +
                              " rendering with args: [graph - --start=1700000000 "
                              "--end=1700006000 --imgformat=SVG -- DEF:a=" +
                              a() + ":in:AVERAGE LINE1:a#ff0000:in\\x20bytes]\n"),
              std::string::npos)
        << log.text();
  }
  // Here the specification comes before the options and the format between them; since both are
  // held back while the parameters are visited, their place in the request makes no difference.
  auto png = call(graphHandler, {{"graph", def},
                                 {"imgformat", "PNG"},
                                 {"width", "200"},
                                 {"start", "1700000000"},
                                 {"end", "1700006000"},
                                 {"rigid", "on"}});
  EXPECT_EQ(png.effectiveStatus(), 200) << png.body;
  EXPECT_EQ(png.contentType, "image/png");
  // The PNG signature holds a byte that is not valid UTF-8 and both kinds of line end, so it would
  // not survive if the image were treated as text.
  EXPECT_TRUE(png.body.starts_with("\x89PNG\r\n\x1a\n"));
  // A path with a space, passed as one word through the shell.
  auto spaced = call(graphHandler, {{"graph", "'DEF:b=" + b() + ":out:AVERAGE' LINE2:b#00ff00"},
                                    {"start", "1700000000"},
                                    {"end", "1700006000"}});
  EXPECT_EQ(spaced.effectiveStatus(), 200) << spaced.body;
  EXPECT_TRUE(spaced.body.starts_with("<?xml"));
}

TEST_F(HandlersTest, GraphFailures) {
  struct Case {
    Params params;
    std::string body;  // exact, or a prefix when prefix is set
    bool prefix;
  };
  // The last two cases fix the order of the checks. With 'x and GIF both wrong, the unclosed quote
  // is reported, because the words are split before the format is looked up; x alone splits well,
  // so GIF is what gets refused. The rrdtool errors are compared as prefixes, since its error
  // output is passed on with whatever follows the message.
  const Case cases[] = {
      {{{"graph", "DEF:a=" + dir() + "/missing.rrd:in:AVERAGE LINE1:a#ff0000"}},
       "ERROR: opening '" + dir() + "/missing.rrd': No such file or directory",
       true},
      {{{"graph", "LINE1:nosuch#ff0000"}}, "ERROR: ", true},
      {{{"bogus", "1"}, {"graph", "x"}}, "unknown query param: \"bogus\"", false},
      {{{"graph", "'x"}, {"imgformat", "GIF"}},
       "unable to perform arg splitting on graph specification: No closing quotation",
       false},
      {{{"graph", "x"}, {"imgformat", "GIF"}},
       "graph api does not support the \"GIF\" format",
       false},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto r = call(graphHandler, c.params);
    log.restore();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.contentType, "text/plain; charset=utf8");
    if (c.prefix) {
      EXPECT_TRUE(r.body.starts_with(c.body)) << r.body;
    } else {
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(log.text(), "");  // refused before anything ran or was logged
    }
  }
}

TEST_F(HandlersTest, GraphRunnerErrorsAreAnswered) {
  // Each graph request launches its program through the shell named in Config at that moment, so
  // these changes take effect without restarting anything.
  Config.Shell = dir() + "/no/such/sh";
  auto r = call(graphHandler, {{"graph", "x"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("no/such/sh"), std::string::npos) << r.body;
  Config.Shell = "/bin/sh";
  // The arguments are appended to the command's text. The closing : takes them and ignores them;
  // without it they would become arguments of exit here, and of sleep below.
  Config.RRDToolCommand = "echo oops >&2; exit 3; :";
  r = call(graphHandler, {{"graph", "x"}});
  EXPECT_EQ(r.status, 400);
  // Error text the command wrote takes precedence over its exit status, so the 3 does not show.
  // The sleep below writes nothing, and there the status itself becomes the body.
  EXPECT_EQ(r.body, "oops\n");
  Config.RRDToolCommand = "exec sleep 30; :";  // killed at rrdtool_timeout
  Config.RRDToolTimeout.ns = 1'000'000'000;
  r = call(graphHandler, {{"graph", "x"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "signal: killed");
}

TEST_F(HandlersTest, StartRRDToolPool) {
  // The suite's pool is moved aside, not dropped, and moved back at the end for the tests that
  // follow. The move leaves RRDToolPool null, so the check after the refused start shows that a
  // refusal installs no pool.
  auto saved = std::move(RRDToolPool);
  Config.RRDToolPoolAttritionDelay.ns = -1;
  auto r = StartRRDToolPool();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "rrdtool_pool_attrition_delay must not be negative");
  EXPECT_EQ(RRDToolPool, nullptr);

  Config.RRDToolPoolAttritionDelay.ns = 0;
  ASSERT_TRUE(Config.PopulateMissing().has_value());
  Config.Shell = dir() + "/no/such/sh";
  // A shell that does not exist is noticed at the start and not at the first request, because
  // starting the pool launches a child right away.
  r = StartRRDToolPool();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("no/such/sh"), std::string::npos) << r.error().message;

  Config.Shell = "/bin/sh";
  Config.RRDToolPoolMaxSize = 3;
  r = StartRRDToolPool();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // One child is launched up front however many are allowed: 1 idle with a maximum of 3.
  EXPECT_EQ(RRDToolPool->IdleCount(), 1u);  // the warm-up child waits
  EXPECT_EQ(RRDToolPool->Options().MaxSize, 3);
  EXPECT_EQ(RRDToolPool->Options().RemoteControlOptions.LaunchCommand,
            (std::vector<std::string>{"/bin/sh", "-c", "exec rrdtool -"}));
  PollLoop loop;
  const std::vector<std::string> info{"info", a()};
  auto out = loop.run(RunRRDToolCommandOnPool(loop, info));
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_NE(out->find("ds[in].type = \"GAUGE\""), std::string::npos);
  // rrdtool info prints one line per item, yet the result holds no line feed: the lines are joined
  // without their ends. The xport JSON below is checked for the same.
  EXPECT_EQ(out->find('\n'), std::string::npos);
  RRDToolPool = std::move(saved);
}

// rrdtool 1.7.2 renders a graph without elements by exiting 0 with no
// output; that empty image is passed on as it is.
TEST_F(HandlersTest, GraphWithoutElementsPassesOnWhatRRDToolDoes) {
  // Two blanks differ from an empty specification, which is refused: they pass that check and
  // split into no words, so rrdtool runs with nothing after the --.
  auto blank = call(graphHandler, {{"graph", "  "}});
  EXPECT_EQ(blank.effectiveStatus(), 200) << blank.body;
  EXPECT_EQ(blank.body, "");
  EXPECT_EQ(blank.contentType, "image/svg+xml");
}

// ---- xport ----

TEST_F(HandlersTest, XportJSONAndXML) {
  // Quotes may open in the middle of a word: DEF:b='...':out:AVERAGE comes out as one word, with
  // the space of the path in it.
  const std::string spec =
      "DEF:a=" + a() + ":in:AVERAGE DEF:b='" + b() + "':out:AVERAGE XPORT:a:in XPORT:b:out";
  LogCapture log;
  auto json = call(xportHandler, {{"start", "1700000000"}, {"end", "1700006000"}, {"xport", spec}});
  // Of two formats the last one counts, so this answers XML. The request before it names none and
  // gets JSON, the default.
  auto xml = call(xportHandler, {{"format", "json"},
                                 {"format", "xml"},
                                 {"xport", spec},
                                 {"start", "1700000000"},
                                 {"end", "1700006000"},
                                 {"maxrows", "10"}});
  log.restore();
  EXPECT_EQ(json.effectiveStatus(), 200) << json.body;
  EXPECT_EQ(json.contentType, "application/json; charset=utf8");
  EXPECT_EQ(json.body.find('\n'), std::string::npos);
  EXPECT_TRUE(isJson(json.body)) << json.body;
  EXPECT_NE(json.body.find("\"data\""), std::string::npos);
  // Rows end at multiples of 300 s. 1700000000 is 5666666 steps and 200 s, so the first row after
  // it is at 5666667 x 300 = 1700000100.
  EXPECT_NE(json.body.find("\"start\": 1700000100"), std::string::npos) << json.body;
  // The updates come 200 s into each 300 s row, so a row blends two of them. The last complete one
  // holds 200 s of value 19 and 100 s of value 20: (3800 + 2000) / 300 = 19.333.
  EXPECT_NE(json.body.find("1.9333333333e+01"), std::string::npos)
      << json.body;  // the last in value

  EXPECT_EQ(xml.effectiveStatus(), 200) << xml.body;
  EXPECT_EQ(xml.contentType, "application/xml; charset=utf8");
  EXPECT_TRUE(xml.body.starts_with("<?xml")) << xml.body;
  EXPECT_NE(xml.body.find("<xport>"), std::string::npos);
  EXPECT_NE(xml.body.find("</xport>"), std::string::npos);
  EXPECT_NE(
      log.text().find("id=" + std::to_string(kId) +
                      " rendering with args: [xport --start=1700000000 --end=1700006000 --json -- "
                      "DEF:a=" +
                      a() + ":in:AVERAGE DEF:b=" + dir() +
                      "/sub/b\\x20c.rrd:out:AVERAGE XPORT:a:in XPORT:b:out]\n"),
      std::string::npos)
      << log.text();
}

TEST_F(HandlersTest, XportFailures) {
  struct Case {
    Params params;
    std::string body;
    bool prefix;
  };
  // The bodies are exact here, unlike those of graph, since the error line from a remote-control
  // child arrives without its line feed. A word with a double quote or a line feed is refused by
  // the quoting for remote control. In the third case the backslash stays, because inside double
  // quotes it does not quote a line feed: the word is a, backslash, line feed, b, and the message
  // shows both escaped. Format names are case-sensitive, hence the refusal of JSON.
  const Case cases[] = {
      {{{"xport", "DEF:a=" + dir() + "/missing.rrd:in:AVERAGE XPORT:a"}},
       "ERROR: opening '" + dir() + "/missing.rrd': No such file or directory",
       false},
      {{{"xport", "'a\"b' XPORT:a"}},
       "unable to quote \"a\\\"b\" for rrdtool remote control",
       false},
      {{{"xport", "\"a\\\nb\""}},
       "unable to quote \"a\\\\\\nb\" for rrdtool remote control",
       false},
      {{{"format", "JSON"}, {"xport", "x"}}, "invalid format: \"JSON\"", false},
      {{{"xport", "x\\"}},
       "unable to perform arg splitting on xport specification: No escaped character",
       false},
      {{{"start", "1"}}, "empty xport specification", false},
  };
  for (const auto& c : cases) {
    auto r = call(xportHandler, c.params);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.contentType, "text/plain; charset=utf8");
    EXPECT_EQ(r.body, c.body);
  }
  // The pool still serves after all that.
  auto ok = call(xportHandler, {{"xport", "DEF:a=" + a() + ":in:AVERAGE XPORT:a"}});
  EXPECT_EQ(ok.effectiveStatus(), 200) << ok.body;
}

TEST_F(HandlersTest, XportConcurrent) {
  const Params params{{"start", "1700000000"},
                      {"end", "1700006000"},
                      {"xport", "DEF:a=" + a() + ":in:AVERAGE XPORT:a:in"}};
  // The answer of a single undisturbed request is the reference. Output of one request that
  // slipped into another through a shared child would make a body differ from it.
  auto want = call(xportHandler, params);
  ASSERT_EQ(want.effectiveStatus(), 200);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // The threads only count successes, and the one check is made after the join: 8 threads x 10
      // requests = 80. Each call drives its own loop, so the pool is what they share.
      for (int i = 0; i < 10; ++i) {
        auto r = call(xportHandler, params);
        if (r.effectiveStatus() == 200 && r.body == want.body) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 80);
  // At most eight requests were under way at once, so more idle children than that would mean that
  // some were launched while others were free.
  EXPECT_LE(RRDToolPool->IdleCount(), 8u);
}

// ---- a stand-in pool ----

// Replaces RRDToolPool for one test with a pool whose children run `launch`.
class PoolSwap {
 public:
  // Takes effect from here until the end of the scope, when the destructor puts the earlier pool
  // back, also when a failed ASSERT leaves the test early. Unlike StartRRDToolPool it reports no
  // launch failure, so a program that does not exist shows up at the first request.
  explicit PoolSwap(std::vector<std::string> launch) {
    rrdtool::PoolOptions opts;
    // Far longer than the 5 s a slow info takes and the 1 s listing limit used below, so this
    // timeout does not decide the outcome of those tests.
    opts.RemoteControlOptions.CommandTimeout = 60s;
    opts.RemoteControlOptions.LaunchCommand = std::move(launch);
    saved_ = std::move(RRDToolPool);
    RRDToolPool = rrdtool::testing::makePool(std::move(opts));
  }
  ~PoolSwap() { RRDToolPool = std::move(saved_); }

 private:
  std::unique_ptr<rrdtool::RemoteControlPool> saved_;
};

TEST_F(HandlersTest, XportPoolFailureIsARequestError) {
  PoolSwap swap({dir() + "/no/such/program"});
  auto r = call(xportHandler, {{"xport", "x"}});
  // xport answers a failing pool with 400 and the cause in the body; the listing answers the same
  // failure with 500 and keeps the cause for the log.
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("no/such/program"), std::string::npos) << r.body;
}

// ---- listing ----

// A listing command printing these lines, each ending in `end`.
std::string printLines(const std::vector<std::string>& lines, const std::string& end = "\\n") {
  // printf repeats its format until the arguments are used up, so one '%s\n' prints a line for
  // each path. `end` lands inside the quoted format and is therefore written in printf's notation:
  // a backslash and an n, which printf turns into the line feed.
  std::string cmd = "printf '%s";
  cmd += end;
  cmd += '\'';
  for (const auto& l : lines) {
    cmd += ' ';
    cmd += q(l);
  }
  return cmd;
}

// The expected body for metrics free of characters that JSON escapes.
std::string jsonArray(const std::vector<std::string>& metrics) {
  // Put together without JSONStringArray, so that a mistake in that function shows up as a
  // difference instead of being on both sides of the comparison.
  std::string want = "[";
  for (size_t i = 0; i < metrics.size(); ++i) {
    if (i) want += ',';
    want += '"';
    want += metrics[i];
    want += '"';
  }
  want += ']';
  return want;
}

TEST_F(HandlersTest, ListingDisabled) {
  Config.ListRRDsCommand = "";
  // Both parameters would be refused, yet the answer is 501: a disabled listing is answered before
  // the parameters are looked at. That path sets no content type either.
  auto r = call(listMetricsHandler, {{"bogus", "1"}, {"glob", "["}});
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body, "listing not enabled");
  EXPECT_FALSE(r.contentType.has_value());
}

TEST_F(HandlersTest, ListingWithGlobs) {
  Config.ListRRDsCommand = printLines({a(), b()});
  const std::string A = a(), B = b();
  struct Case {
    Params params;
    std::vector<std::string> metrics;
  };
  // No glob keeps every metric, while an empty glob matches the empty text only and keeps none.
  // `*` keeps none either, since each metric holds a slash, which it does not cross. Of two globs
  // the last counts, so x has no effect, and the `*` after the directory finds a.rrd but not the
  // file one level down in sub. In the last case `?` stands for the space in the name.
  const Case cases[] = {
      {{}, {A + ":in", A + ":out", B + ":in", B + ":out"}},
      {{{"glob", "**"}}, {A + ":in", A + ":out", B + ":in", B + ":out"}},
      {{{"glob", ""}}, {}},
      {{{"glob", "*"}}, {}},
      {{{"glob", "**:in"}}, {A + ":in", B + ":in"}},
      {{{"glob", "**:{in,nope}"}}, {A + ":in", B + ":in"}},
      {{{"glob", "x"}, {"glob", dir() + "/*:*"}}, {A + ":in", A + ":out"}},
      {{{"glob", dir() + "/sub/b?c.rrd:[o]ut"}}, {B + ":out"}},
  };
  for (const auto& c : cases) {
    auto r = call(listMetricsHandler, c.params);
    // The listing handler leaves status unset when it succeeds, so the 200 comes from
    // effectiveStatus(); refusals set status and are checked on it directly.
    EXPECT_EQ(r.effectiveStatus(), 200) << r.body;
    EXPECT_EQ(r.contentType, "application/json; charset=utf8");
    EXPECT_EQ(r.body, jsonArray(c.metrics));
  }
}

TEST_F(HandlersTest, ListingLines) {
  const std::string A = a(), B = b();
  const std::vector<std::string> both{A + ":in", A + ":out", B + ":in", B + ":out"};
  const std::vector<std::string> onlyA{A + ":in", A + ":out"};
  struct Case {
    std::string command;
    std::vector<std::string> metrics;
    std::string logged;  // a text the log must hold, if any
  };
  // Lines are taken almost as they come: a CR before the line feed is dropped, a last line without
  // a line feed still counts, and a path listed twice gives its metrics twice. Leading blanks are
  // kept as part of the path, so "  " + B names a file that does not exist. A path that info
  // cannot read is logged and skipped, and the same child goes on with the next one, as B after
  // the missing file shows.
  const Case cases[] = {
      {"true", {}, ""},
      {printLines({A, B}, "\\r\\n"), both, ""},
      {"printf '%s' " + q(A), onlyA, ""},  // no final line feed
      {printLines({A, A}), {A + ":in", A + ":out", A + ":in", A + ":out"}, ""},
      {printLines({A, dir() + "/missing.rrd", "", "  " + B, B}), both,
       "error running rrdtool info on \"" + dir() + "/missing.rrd\": ERROR: opening '" + dir() +
           "/missing.rrd': No such file or directory\n"},
      {printLines({"  " + B}), {}, "error running rrdtool info on \"  " + B + "\": ERROR: "},
      {printLines({"a\"b"}),
       {},
       "error running rrdtool info on \"a\\\"b\": unable to quote \"a\\\"b\" for rrdtool remote "
       "control\n"},
      // error output of the listing command is discarded
      {"echo noise >&2; " + printLines({A}), onlyA, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Config.ListRRDsCommand = c.command;
    LogCapture log;
    auto r = call(listMetricsHandler, {});
    log.restore();
    EXPECT_EQ(r.effectiveStatus(), 200) << r.body;
    EXPECT_EQ(r.body, jsonArray(c.metrics));
    if (!c.logged.empty()) {
      EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    }
    EXPECT_EQ(log.text().find("noise"), std::string::npos);
  }
}

TEST_F(HandlersTest, ListingEscapesMetricsInJSON) {
  const std::string odd = dir() + "/<x>&.rrd";
  makeRRD(odd);
  Config.ListRRDsCommand = printLines({odd});
  auto r = call(listMetricsHandler, {{"glob", "**:in"}});
  EXPECT_EQ(r.body, "[\"" + dir() + "/\\u003cx\\u003e\\u0026.rrd:in\"]");
}

TEST_F(HandlersTest, ListingRefusals) {
  Config.ListRRDsCommand = printLines({a()});
  struct Case {
    Params params;
    std::string body;
  };
  // In the first case bar is named although foo comes first in the request. For the globs: [
  // leaves the class open, [a-zb] has a b where the range must close, [] is empty, [z-a] runs
  // backwards, and the byte ff cannot occur in UTF-8.
  const Case cases[] = {
      {{{"foo", "1"}, {"glob", "**"}, {"bar", ""}}, "unknown query param: \"bar\""},
      {{{"glob", "["}}, "unable to compile glob: unexpected end of input"},
      {{{"glob", "[a-zb]"}}, "unable to compile glob: expected close range character"},
      {{{"glob", "[]"}}, "unable to compile glob: could not parse range"},
      {{{"glob", "[z-a]"}},
       "unable to compile glob: hi character 'a' should be greater than lo 'z'"},
      {{{"glob", "\xff"}}, "unable to compile glob: could not read rune"},
  };
  // Read before the loop, because each refused request has already taken a child by the time its
  // parameters are looked at.
  size_t idle = RRDToolPool->IdleCount();
  for (const auto& c : cases) {
    auto r = call(listMetricsHandler, c.params);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.contentType, "text/plain; charset=utf8");
    EXPECT_EQ(r.body, c.body);
    // With children idle, one is taken and given back, so the count stays the same: 3 remains 3.
    // With none idle, one is launched for the request and left in the pool, so 0 becomes 1; hence
    // the maximum.
    EXPECT_EQ(RRDToolPool->IdleCount(), std::max<size_t>(idle, 1));  // the child came back
  }
}

TEST_F(HandlersTest, ListingPoolFailureComesFirst) {
  PoolSwap swap({dir() + "/no/such/program"});
  Config.ListRRDsCommand = printLines({a()});
  LogCapture log;
  // The unknown parameter would give a 400, but the child is fetched before the parameters are
  // visited, so the pool's failure decides. The listing command is set because without one the
  // answer would be 501.
  auto r = call(listMetricsHandler, {{"bogus", "1"}});
  log.restore();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "internal error serving request");
  EXPECT_NE(log.text().find("error serving request: unable to get rrdtool remote control: "),
            std::string::npos)
      << log.text();
}

struct FailureCase {
  std::string name;
  std::string command;
  std::string shell;   // empty: /bin/sh
  int64_t limitMs;     // list_rrds_timeout
  std::string logged;  // the cause in "error serving request: %s"
};

TEST_F(HandlersTest, ListingFailures) {
  const std::string A = a();
  // A listing that fails gives no partial answer: the first case prints a valid path and still
  // ends in 500. In the third the shell exits at once with success, but the subshell in the
  // background holds the pipe's write end, so the output does not end before the limit; the exit
  // status is fine and the expired flag reports the failure. The long lines are zero bytes turned
  // into x, with no line feed until the echo.
  const FailureCase cases[] = {
      {"exit 1 after valid paths", printLines({A}) + "; exit 1", "", 60000,
       "error serving request: listing command failed: exit status 1\n"},
      {"killed at the time limit", printLines({A}) + "; exec sleep 30", "", 1000,
       "error serving request: listing command failed: signal: killed\n"},
      {"ended in time, output kept open by a descendant past the limit",
       "(sleep 20; " + printLines({A}) + ") &", "", 1000,
       "error serving request: listing command failed: list_rrds_timeout of 1s exceeded\n"},
      {"a command the shell does not find", "tarvex-no-such-listing-command", "", 60000,
       "error serving request: listing command failed: exit status 127 (the shell found no "
       "such command: check list_rrds_command and the PATH)\n"},
      {"a line of 65536 bytes", "head -c 65536 /dev/zero | tr '\\0' x; echo", "", 60000,
       "error serving request: unable to reading listing command output: line too long\n"},
      {"a line too long while the command goes on: it is ended, not waited for",
       "head -c 65536 /dev/zero | tr '\\0' x; echo; exec sleep 30", "", 60000,
       "error serving request: unable to reading listing command output: line too long\n"},
      {"the shell cannot start", "true", dir() + "/no/such/sh", 60000,
       "error serving request: unable to start listing command: unable to start " + dir() +
           "/no/such/sh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config.ListRRDsCommand = c.command;
    // Milliseconds to nanoseconds: 1000 becomes 1000000000, which the message above prints as 1s.
    Config.ListRRDsTimeout.ns = c.limitMs * 1000000;
    // This affects the listing command alone, since the pool keeps the launch command it was
    // started with. The shell is put back after the request because the next case, and the check
    // after the loop, need a working one.
    if (!c.shell.empty()) Config.Shell = c.shell;
    LogCapture log;
    auto start = std::chrono::steady_clock::now();
    auto r = call(listMetricsHandler, {});
    auto took = std::chrono::steady_clock::now() - start;
    log.restore();
    Config.Shell = "/bin/sh";
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "internal error serving request");
    EXPECT_EQ(r.contentType, "text/plain; charset=utf8");
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    // The bound leaves ample room above the 1 s limit on a slow machine and still lies below the
    // shortest sleep, 20 s, so waiting for a command to end by itself would fail the test.
    EXPECT_LT(took, 15s);  // never the 20 or 30 seconds the commands would take
  }
  // The pool is still healthy afterwards.
  Config.ListRRDsCommand = printLines({A});
  Config.ListRRDsTimeout.ns = 60'000'000'000;
  EXPECT_EQ(call(listMetricsHandler, {{"glob", "**:in"}}).body, "[\"" + A + ":in\"]");
}

// A stand-in remote-control child: answers pwd, and answers info on a path
// after leaving a marker file "<path>.seen", sleeping first for a path that
// holds "slow".
const char kFakeRemoteControl[] = R"(
while IFS= read -r line; do
  set -- $line
  case "$1" in
    pwd) echo /; echo "OK u:0.00 s:0.00 r:0.00" ;;
    info)
      case "$2" in *slow*) sleep 5 ;; esac
      : > "$2.seen"
      echo "ds[v].index = 0"; echo "ds[v].type = \"GAUGE\""; echo "ds[w].index = 1"
      echo "OK u:0.00 s:0.00 r:0.00" ;;
    *) echo "ERROR: unknown command" ;;
  esac
done
)";

TEST_F(HandlersTest, ListingLooksUpEachPathAsItArrives) {
  const std::string fake = dir() + "/fake.sh";
  std::ofstream(fake) << kFakeRemoteControl;
  PoolSwap swap({"/bin/sh", fake});
  // The script splits each command at blanks and takes the second word as the path, so the paths
  // used with it must hold no blanks.
  const std::string first = dir() + "/first", second = dir() + "/second";
  // The command prints its second path only once the first was looked up.
  Config.ListRRDsCommand = printLines({first}) + "; i=0; while [ ! -e " + q(first + ".seen") +
                           " ]; do sleep 0.05; i=$((i+1)); [ $i -gt 600 ] && exit 3; done; " +
                           printLines({second});
  // If the handler read the whole output before its first lookup, the marker would not appear: the
  // loop in the command would give up after 600 x 0.05 s = 30 s and exit with 3, and the answer
  // would be a 500.
  auto r = call(listMetricsHandler, {});
  EXPECT_EQ(r.effectiveStatus(), 200) << r.body;
  EXPECT_EQ(r.body,
            "[\"" + first + ":v\",\"" + first + ":w\",\"" + second + ":v\",\"" + second + ":w\"]");
}

TEST_F(HandlersTest, ListingFailsWhenInfoOutlastsTheLimit) {
  const std::string fake = dir() + "/fake.sh";
  std::ofstream(fake) << kFakeRemoteControl;
  PoolSwap swap({"/bin/sh", fake});
  // The command itself succeeds well within the limit, but info on this path sleeps 5 s against a
  // limit of 1 s. When the limit passes, the child is interrupted and the lookup ends with an
  // error, which alone would just be logged; the exit status is good, so it is the expired flag,
  // checked last, that turns the listing into a failure.
  Config.ListRRDsCommand = printLines({dir() + "/slow"});  // ends at once
  Config.ListRRDsTimeout.ns = 1'000'000'000;
  LogCapture log;
  auto r = call(listMetricsHandler, {});
  log.restore();
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(
      log.text().find(
          "error serving request: listing command failed: list_rrds_timeout of 1s exceeded\n"),
      std::string::npos)
      << log.text();
}

}  // namespace
}  // namespace tarvex::endpoints
