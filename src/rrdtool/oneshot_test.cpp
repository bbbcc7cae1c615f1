/*
 * Runs the one-shot path against real children: first the quoting as pure text, then whole runs in
 * which /bin/sh parses the built string and starts a fake script or the real rrdtool. Each fake is
 * written into the fixture's directory and named in the command, so its output, exit status or
 * signal decides what the run returns. Success is compared by the output and failure by the error
 * text.
 */
#include "rrdtool/oneshot.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "process/test_util.hpp"
#include "rrdtool/test_util.hpp"

namespace tarvex::rrdtool {
namespace {

using namespace std::chrono_literals;
using process::testing::TempDir;
using process::testing::writeScript;

// Traced for "it's": the opening quote and it, then '"'"' (close, a double-quoted quote, reopen),
// then s and the closing quote. The non-ASCII bytes of "grün" fall outside the plain set, so the
// whole word is quoted.
TEST(ShellQuote, Table) {
  struct Case {
    std::string word, quoted;
  } cases[] = {
      {"", "''"},
      {"graph", "graph"},
      {"--start=-1d", "--start=-1d"},
      {"/var/lib/rrd/x.rrd", "/var/lib/rrd/x.rrd"},
      {"DEF:a=/x.rrd:in:AVERAGE", "DEF:a=/x.rrd:in:AVERAGE"},
      {"_@%+=:,./-AZaz09", "_@%+=:,./-AZaz09"},
      {"a b", "'a b'"},
      {"*", "'*'"},
      {"grün", "'grün'"},
      {"it's", "'it'\"'\"'s'"},
      {"'", "''\"'\"''"},
      {"a\nb", "'a\nb'"},
      {"$HOME;`x`\\\"", "'$HOME;`x`\\\"'"},
      {"tab\t", "'tab\t'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shellQuote(c.word), c.quoted) << c.word;
}

TEST(ShellCommandString, JoinsQuotedWords) {
  // The command goes in as shell text, so "exec rrdtool" stays two words; only arguments are
  // quoted.
  EXPECT_EQ(shellCommandString("exec rrdtool", {}), "exec rrdtool");
  EXPECT_EQ(shellCommandString("exec rrdtool", {"graph", "-", "", "a b"}),
            "exec rrdtool graph - '' 'a b'");
}

class OneShot : public ::testing::Test {
 protected:
  // command is not quoted, so a script path put into it must hold no character special to the
  // shell.
  RunOptions opts(const std::string& command, std::chrono::nanoseconds timeout = 60s) {
    return RunOptions{command, timeout, "/bin/sh"};
  }
  TempDir dir_;
};

// The count line exposes a word that was split or dropped, the brackets one that was altered: 16
// words must give "16", then "<><plain><a b>" and so on.
TEST_F(OneShot, EveryWordReachesTheChildAsOneWord) {
  // The fake prints its argument count, then each argument between < and >.
  std::string fake =
      writeScript(dir_, "args", "printf '%s\\n' $#; for a; do printf '<%s>' \"$a\"; done\n");
  const std::vector<std::string> words = {
      "",      "plain", "a b",   "it's",       "'",           "two\nlines", "grün", "*",
      "$HOME", "a\\b",  "\"q\"", "semi;colon", "--start=-1d", "back`tick`", "  ",   "tab\there"};
  auto r = testing::runOneShot(opts("exec " + fake), words);
  ASSERT_TRUE(r) << r.error().message;
  std::string want = std::to_string(words.size()) + "\n";
  for (const auto& w : words) want += "<" + w + ">";
  EXPECT_EQ(*r, want);

  auto none = testing::runOneShot(opts("exec " + fake), {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "0\n");
}

TEST_F(OneShot, RealRrdtoolGraphAndError) {
  std::string rrd = process::testing::makeRrd(dir_);
  auto svg = testing::runOneShot(
      opts("exec rrdtool"),
      {"graph", "-", "--imgformat=SVG", "--start=1700000000", "--end=1700000600", "--",
       "DEF:a=" + rrd + ":in:AVERAGE", "LINE1:a#ff0000:in"});
  ASSERT_TRUE(svg) << svg.error().message;
  EXPECT_NE(svg->find("<svg"), std::string::npos);

  auto missing = testing::runOneShot(opts("exec rrdtool"), {"info", dir_.file("none.rrd")});
  ASSERT_FALSE(missing);
  // Standard error text comes back untrimmed, hence the final newline.
  EXPECT_EQ(missing.error().message,
            "ERROR: opening '" + dir_.file("none.rrd") + "': No such file or directory\n");
}

TEST_F(OneShot, ResultCases) {
  // 100,000 bytes of standard error: lines "000000000\n" .. "000009999\n".
  std::string flood;
  // Of the 100,000 bytes the first and last 32,768 are kept, so 100000 - 65536 = 34464 are
  // omitted; a text of exactly 65,536 bytes has no gap and no marker.
  for (int i = 0; i < 10000; ++i) flood += fmt::format("{:09d}\n", i);
  // text is the output when ok, else the error message. The sleeping scripts use exec so that the
  // process killed at the limit is the sleep itself, which holds the pipe ends.
  struct Case {
    std::string name, script;
    std::chrono::nanoseconds timeout;
    bool ok;
    std::string text;
  } cases[] = {
      {"ok", "echo out; echo noise >&2; exit 0", 60s, true, "out\n"},
      {"exit1", "exit 1", 60s, false, "exit status 1"},
      {"exit1stderr", "echo 'ERROR: bad' >&2; echo out; exit 1", 60s, false, "ERROR: bad\n"},
      {"killedSilent", "exec sleep 600", 300ms, false, "signal: killed"},
      {"killedAfterError", "echo 'stuck here' >&2; exec sleep 600", 300ms, false, "stuck here\n"},
      {"terminated", "kill -TERM $$", 60s, false, "signal: terminated"},
      {"flood", "i=0; while [ $i -lt 10000 ]; do printf '%09d\\n' $i; i=$((i+1)); done >&2; exit 1",
       60s, false,
       flood.substr(0, 32768) + "\n... omitting 34464 bytes ...\n" + flood.substr(100000 - 32768)},
      {"exactly65536", "head -c 65536 /dev/zero | tr '\\0' e >&2; exit 2", 60s, false,
       std::string(65536, 'e')},
      // Both streams at once, each far beyond a pipe's capacity.
      {"bothStreams",
       "head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 1000000 /dev/zero | tr '\\0' o", 60s,
       true, std::string(1000000, 'o')},
  };
  for (const auto& c : cases) {
    std::string fake = writeScript(dir_, c.name, c.script + "\n");
    auto r = testing::runOneShot(opts("exec " + fake, c.timeout), {});
    ASSERT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? "" : r.error().message);
    EXPECT_EQ(r ? *r : r.error().message, c.text) << c.name;
  }
  // Zombies count too, so a run that ended without reaping its child, killed or not, shows here.
  EXPECT_TRUE(process::testing::childPids().empty());
}

TEST_F(OneShot, StartFailuresAndRefusals) {
  RunOptions o = opts("exec rrdtool");
  o.Shell = "/no/such/shell";
  auto r = testing::runOneShot(o, {"graph"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unable to start /no/such/shell: No such file or directory");

  // A missing rrdtool behind a working shell: the shell's own message.
  auto missing = testing::runOneShot(opts("exec tarvex-no-such-rrdtool"), {"graph"});
  ASSERT_FALSE(missing);
  // Only fragments are matched, since the wording around them differs between shells.
  EXPECT_NE(missing.error().message.find("tarvex-no-such-rrdtool"), std::string::npos);
  EXPECT_NE(missing.error().message.find("not found"), std::string::npos);

  for (auto t : {-5s, 0s}) {
    std::string marker = dir_.file("started");
    // A run with the default limit first proves that the command creates the marker; without it, a
    // missing marker below would prove nothing.
    auto neg = testing::runOneShot(opts("touch " + marker), {});
    ASSERT_TRUE(neg) << "the marker command itself works";
    // Removed so that the refused run starts with no marker present.
    std::filesystem::remove(marker);
    neg = testing::runOneShot(opts("touch " + marker, t), {});
    ASSERT_FALSE(neg);
    EXPECT_EQ(neg.error().message, "rrdtool timeout is not positive");
    EXPECT_FALSE(std::filesystem::exists(marker)) << "no child may start";
  }
}

}  // namespace
}  // namespace tarvex::rrdtool
