#include "rrdtool/remote_control.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/poll_loop.hpp"
#include "core/quote.hpp"
#include "process/test_util.hpp"
#include "rrdtool/test_util.hpp"

namespace tarvex::rrdtool {
namespace {

using namespace std::chrono_literals;
using process::testing::TempDir;
using process::testing::writeScript;
using testing::makePool;
using testing::runCommand;
using testing::runOnPool;
using testing::startRemoteControl;

// A stand-in for rrdtool's remote-control mode where rrdtool must misbehave:
// it answers each input line according to its first word.
constexpr const char* kFakeRemote = R"(while IFS= read -r line; do
  case "$line" in
    two) echo first; echo second; echo "OK u:0.00 s:0.00 r:0.00";;
    burst) printf 'first\nsecond\nOK u:0.00 s:0.00 r:0.00\n';;
    bare) echo OK; echo "OK u:0.00 s:0.00 r:0.00";;
    short) echo; echo E; echo "ERROR:"; echo "OK"; echo "OK u:0.00 s:0.00 r:0.00";;
    err) echo "ERROR: bad thing";;
    lower) echo "ok lower"; echo "error: lower"; echo "OK done";;
    crlf) printf 'a\r\nOK u:0.00\r\n';;
    long) head -c 70000 /dev/zero | tr '\0' x; echo; echo "OK u:0.00 s:0.00 r:0.00";;
    partial) printf 'tail'; exit 0;;
    hang) exec sleep 600;;
    *) echo "OK u:0.00 s:0.00 r:0.00";;
  esac
done
)";

TEST(RrdtoolFmtArgs, Table) {
  struct Case {
    std::vector<std::string> args;
    std::string line;  // or the error text
    bool ok;
  } cases[] = {
      {{"info", "/srv/rrd/a b.rrd"}, "info '/srv/rrd/a b.rrd'\n", true},
      {{"xport", "", "--"}, "xport  --\n", true},
      {{"a\tb", "c"}, "a\tb c\n", true},
      {{"grün", "--start=-1d"}, "grün --start=-1d\n", true},
      {{"back\\slash", "$x*"}, "back\\slash $x*\n", true},
      {{}, "\n", true},
      // rrdtool trims a line's end while its last byte is at most a space
      // as a signed char: a last argument ending so is quoted, any other is
      // not.
      {{"xport", "XPORT:a:Durchflu\xC3\x9F"}, "xport 'XPORT:a:Durchflu\xC3\x9F'\n", true},
      {{"xport", "XPORT:a:Durchflu\xC3\x9F", "--"}, "xport XPORT:a:Durchflu\xC3\x9F --\n", true},
      {{"a", "b\t"}, "a 'b\t'\n", true},
      {{"a", "b\x01"}, "a 'b\x01'\n", true},
      {{"a", "b\xEF\xBF\xBD"}, "a 'b\xEF\xBF\xBD'\n", true},
      {{"\xC3\xB6"}, "'\xC3\xB6'\n", true},
      {{"a", "b\x7F"}, "a b\x7F\n", true},
      {{"a", "b!"}, "a b!\n", true},
      {{"a", ""}, "a \n", true},
      {{"ok", "x y\"z"}, "unable to quote \"x y\\\"z\" for rrdtool remote control", false},
      {{"a b\nc"}, "unable to quote \"a b\\nc\" for rrdtool remote control", false},
      {{"it's"}, "unable to quote \"it's\" for rrdtool remote control", false},
      {{"\"", "never"}, "unable to quote \"\\\"\" for rrdtool remote control", false},
      {{"xport", std::string("DEF:a=x\0y.rrd", 13)},
       "unable to quote \"DEF:a=x\\x00y.rrd\" for rrdtool remote control",
       false},
      {{std::string("a b\0", 4)}, "unable to quote \"a b\\x00\" for rrdtool remote control", false},
  };
  std::string buf = "stale";
  for (const auto& c : cases) {
    auto r = rrdtoolFmtArgs(buf, c.args);
    ASSERT_EQ(r.has_value(), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(buf, c.line);
    } else {
      EXPECT_EQ(r.error().message, c.line);
    }
  }
}

class RemoteControlTest : public ::testing::Test {
 protected:
  std::unique_ptr<RemoteControl> start(const RemoteControlOptions& o) {
    auto rc = startRemoteControl(o);
    EXPECT_TRUE(rc) << rc.error().message;
    return rc ? std::move(*rc) : nullptr;
  }
  RemoteControlOptions fake(std::chrono::nanoseconds timeout = 60s) {
    RemoteControlOptions o;
    o.CommandTimeout = timeout;
    o.LaunchCommand = {writeScript(dir_, "fake", kFakeRemote)};
    return o;
  }
  void TearDown() override { EXPECT_TRUE(process::testing::childPids().empty()); }
  TempDir dir_;
};

TEST_F(RemoteControlTest, RealRrdtoolOkErrorAndDefaults) {
  std::string rrd = process::testing::makeRrd(dir_);
  RemoteControlOptions o;  // empty LaunchCommand: rrdtool -
  auto rc = start(o);
  ASSERT_TRUE(rc);
  EXPECT_EQ(rc->CommandTimeout(), 1800s);
  std::vector<std::string> lines;
  rc->OnStdout = [&](std::string_view l) { lines.emplace_back(l); };
  ASSERT_TRUE(runCommand(*rc, {"info", rrd}));
  EXPECT_EQ(lines.front(), "filename = \"" + rrd + "\"");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ds[in].index = 0"), lines.end());

  auto err = runCommand(*rc, {"info", dir_.file("none.rrd")});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message,
            "ERROR: opening '" + dir_.file("none.rrd") + "': No such file or directory");

  // A refused argument sends nothing: the next command's reply is its own.
  auto refused = runCommand(*rc, {"info", "it's.rrd"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "unable to quote \"it's.rrd\" for rrdtool remote control");
  // rrdtool would join a line holding a NUL to the next one.
  auto nul = runCommand(*rc, {"info", std::string("x\0y.rrd", 7)});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message, "unable to quote \"x\\x00y.rrd\" for rrdtool remote control");

  // A path with a space is one word for rrdtool.
  std::string spaced = dir_.file("a b.rrd");
  std::filesystem::copy_file(rrd, spaced);
  lines.clear();
  ASSERT_TRUE(runCommand(*rc, {"info", spaced}));
  EXPECT_EQ(lines.front(), "filename = \"" + spaced + "\"");

  lines.clear();
  ASSERT_TRUE(runCommand(*rc, {"pwd"}));
  EXPECT_EQ(lines, std::vector<std::string>{std::filesystem::current_path().string()});
  EXPECT_TRUE(rc->Close());
  EXPECT_TRUE(rc->Close());  // the first outcome again
}

// rrdtool trims the end of each line while its last byte, as a signed char,
// is at most a space (found by sending it every byte): a legend last on the
// line that ends in any byte comes back whole, as it does when another word
// follows it.
TEST_F(RemoteControlTest, RealRrdtoolKeepsTheEndOfTheLastWord) {
  std::string rrd = process::testing::makeRrd(dir_);
  auto rc = start(RemoteControlOptions{});
  ASSERT_TRUE(rc);
  std::vector<std::string> lines;
  rc->OnStdout = [&](std::string_view l) { lines.emplace_back(l); };
  auto legendsOf = [&](std::vector<std::string> words) {
    lines.clear();
    std::vector<std::string> args = {"xport", "--start=1700000000", "--end=1700000600", "--",
                                     "DEF:a=" + rrd + ":in:AVERAGE"};
    args.insert(args.end(), words.begin(), words.end());
    auto r = runCommand(*rc, args);
    EXPECT_TRUE(r) << r.error().message;
    std::vector<std::string> legends;
    for (const auto& l : lines) {
      constexpr std::string_view kEntry = "      <entry>", kEnd = "</entry>";
      if (l.starts_with(kEntry) && l.ends_with(kEnd)) {
        legends.push_back(l.substr(kEntry.size(), l.size() - kEntry.size() - kEnd.size()));
      }
    }
    return legends;
  };
  std::vector<std::string> texts = {"\xE6\xB8\xA9\xE5\xBA\xA6",
                                    "Durchflu\xC3\x9F",
                                    "tab\t",
                                    "x\xEF\xBF\xBD",
                                    "two tabs\t\t",
                                    "cr\r"};
  // Every byte a legend can end in but the ones the line cannot carry and
  // the colon, which starts another field.
  for (int b = 1; b < 256; ++b) {
    if (b == '\n' || b == '"' || b == '\'' || b == ':') continue;
    texts.emplace_back("x");
    texts.back() += static_cast<char>(b);
  }
  for (const auto& t : texts) {
    SCOPED_TRACE(quoteQ(t));
    EXPECT_EQ(legendsOf({"XPORT:a:" + t}), std::vector<std::string>{t});
    EXPECT_EQ(legendsOf({"XPORT:a:" + t, "XPORT:a:z"}), (std::vector<std::string>{t, "z"}));
  }
  EXPECT_TRUE(rc->Close());
}

TEST_F(RemoteControlTest, ReplyProtocol) {
  auto rc = start(fake());
  ASSERT_TRUE(rc);
  std::vector<std::string> lines;
  rc->OnStdout = [&](std::string_view l) { lines.emplace_back(l); };
  struct Case {
    std::string cmd;
    std::vector<std::string> lines;
    std::string error;  // "" for success
  } cases[] = {
      {"two", {"first", "second"}, ""},
      {"bare", {"OK"}, ""},
      {"short", {"", "E", "ERROR:", "OK"}, ""},
      {"err", {}, "ERROR: bad thing"},
      {"lower", {"ok lower", "error: lower"}, ""},
      {"crlf", {"a"}, ""},
      {"partial", {"tail"}, "unexpected end of command output"},
  };
  for (const auto& c : cases) {
    lines.clear();
    auto r = runCommand(*rc, {c.cmd});
    EXPECT_EQ(r ? "" : r.error().message, c.error) << c.cmd;
    EXPECT_EQ(lines, c.lines) << c.cmd;
  }
  // The child has gone: every later command fails.
  auto after = runCommand(*rc, {"two"});
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().message == "unexpected end of command output" ||
              after.error().message == "write: Broken pipe")
      << after.error().message;
  EXPECT_TRUE(rc->Close());  // the fake exited 0

  // Without a callback the lines are dropped.
  auto quiet = start(fake());
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(runCommand(*quiet, {"two"}));
  EXPECT_TRUE(quiet->Close());
}

// A collected reply records where its lines ended up to the line asked
// for (all of them when none matches), also when the reply comes in one
// read, and the lines after it are collected all the same.
TEST_F(RemoteControlTest, CollectedLinesRecordTheirEndsUpToTheLineAskedFor) {
  auto rc = start(fake());
  ASSERT_TRUE(rc);
  PollLoop loop;
  ASSERT_TRUE(rc->Attach(loop));
  struct Case {
    std::string command, through;
    std::vector<size_t> at;
    bool reached;
  } cases[] = {
      {"two", "first", {5}, true},      {"burst", "first", {5}, true},
      {"two", "second", {5, 11}, true}, {"burst", "none", {5, 11}, false},
      {"crlf", "a", {1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " through " + c.through);
    Body out;
    LineEnds ends{c.through, {}};
    auto r = loop.run(rc->Command({c.command}, &out, &ends));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(out, c.command == "crlf" ? "a" : "firstsecond");
    EXPECT_EQ(ends.at, c.at);
    EXPECT_EQ(ends.reached, c.reached);
  }
  rc->Park();
  EXPECT_TRUE(rc->Close());
}

TEST_F(RemoteControlTest, OverLongLineFailsThisAndEveryLaterCommand) {
  auto rc = start(fake());
  ASSERT_TRUE(rc);
  for (const char* cmd : {"long", "two", "pwd"}) {
    auto r = runCommand(*rc, {cmd});
    ASSERT_FALSE(r) << cmd;
    EXPECT_EQ(r.error().message, "unable to read rrdtool command output: line too long") << cmd;
  }
  (void)rc->Close();
}

TEST_F(RemoteControlTest, HangingChildIsKilledAtItsLimit) {
  auto rc = start(fake(300ms));
  ASSERT_TRUE(rc);
  ASSERT_TRUE(runCommand(*rc, {"two"}));
  auto r = runCommand(*rc, {"hang"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "unable to read rrdtool command output: read aborted: process killed");
  auto next = runCommand(*rc, {"two"});
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message, "write aborted: process killed");
  auto closed = rc->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "signal: killed");
}

// A kill hides what the child wrote before it: lines already read but not
// yet taken are not handed over, and the command reports the kill.
TEST_F(RemoteControlTest, KillHidesLinesAlreadyRead) {
  auto rc = start(fake());
  ASSERT_TRUE(rc);
  std::vector<std::string> lines;
  rc->OnStdout = [&](std::string_view l) {
    lines.emplace_back(l);
    (void)rc->Kill();  // "second" came with "first", in one write
  };
  auto r = runCommand(*rc, {"burst"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "unable to read rrdtool command output: read aborted: process killed");
  EXPECT_EQ(lines, std::vector<std::string>{"first"});
  EXPECT_EQ(rc->Close().error().message, "signal: killed");
}

TEST_F(RemoteControlTest, WriteBlockedOnAFullPipeIsWoken) {
  RemoteControlOptions o;
  o.CommandTimeout = 300ms;
  o.LaunchCommand = {"sleep", "600"};  // never reads its input
  auto rc = start(o);
  ASSERT_TRUE(rc);
  auto r = runCommand(*rc, {"xport", std::string(1 << 20, 'x')});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "write aborted: process killed");
  EXPECT_EQ(rc->Close().error().message, "signal: killed");
}

// The killed child's input pipe breaks at once; the write it ends must still
// report the kill, whichever the writer notices first. Some rounds, since a
// wrong order shows only now and then.
TEST_F(RemoteControlTest, KilledWriteAlwaysReportsTheKill) {
  RemoteControlOptions o;
  o.CommandTimeout = 20ms;
  o.LaunchCommand = {"sleep", "600"};  // never reads its input
  for (int round = 0; round < 30; ++round) {
    auto rc = start(o);
    ASSERT_TRUE(rc);
    auto r = runCommand(*rc, {"xport", std::string(1 << 20, 'x')});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "write aborted: process killed") << "round " << round;
    (void)rc->Close();
  }
}

// Close first lets the child see end of input and waits up to CommandTimeout. Sleep never reads,
// so it is killed after 300 ms and the error gives the signal.
TEST_F(RemoteControlTest, CloseKillsAChildThatIgnoresEndOfInput) {
  RemoteControlOptions o;
  o.CommandTimeout = 300ms;
  o.LaunchCommand = {"sleep", "600"};
  auto rc = start(o);
  ASSERT_TRUE(rc);
  auto closed = rc->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "signal: killed");

  // Here read returns at end of input and the shell exits by itself, so Close reports its status
  // instead of a kill.
  o.LaunchCommand = {"/bin/sh", "-c", "read x; exit 3"};
  rc = start(o);
  ASSERT_TRUE(rc);
  EXPECT_EQ(rc->Close().error().message, "exit status 3");
}

TEST_F(RemoteControlTest, StartRefusalsLeaveNoDescriptor) {
  // The child's standard error is the null device: what it writes there
  // reaches neither the reply nor the server.
  RemoteControlOptions o;
  o.LaunchCommand = {"/bin/sh", "-c", "echo to-stderr >&2; exec rrdtool -"};
  auto rc = start(o);
  ASSERT_TRUE(rc);
  ASSERT_TRUE(runCommand(*rc, {"pwd"}));
  EXPECT_TRUE(rc->Close());

  size_t fds = process::testing::countOpenFds();
  RemoteControlOptions bad;
  bad.LaunchCommand = {"/no/such/program", "-"};
  auto r = startRemoteControl(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unable to start /no/such/program: No such file or directory");
  bad.LaunchCommand = {"rrdtool", "-"};
  bad.CommandTimeout = -1s;
  r = startRemoteControl(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "rrdtool command timeout is negative");
  EXPECT_EQ(process::testing::countOpenFds(), fds);
}

TEST_F(RemoteControlTest, DestroyedWithoutCloseLeavesNoChild) {
  auto rc = start(fake());
  ASSERT_TRUE(rc);
  ASSERT_TRUE(runCommand(*rc, {"two"}));
  rc.reset();  // TearDown checks that no child is left
}

}  // namespace
}  // namespace tarvex::rrdtool
