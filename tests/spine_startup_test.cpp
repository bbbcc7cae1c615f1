// End-to-end tests of the server's command line and start-up: the options
// and their errors, the default configuration text, listen addresses, and
// the start-up failures with their log lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "harness/spine.hpp"

namespace tarvex::e2e {
namespace {

// ---- the command line ----

std::string usage(const std::string& program) {
  // Compared with the whole error output, so a changed help text, option order or tab in the
  // server has to be changed here too. The program is named as it was called, with its path.
  return "Usage of " + program +
         ":\n"
         "  -config string\n"
         "    \tPath to the configuration file.\n"
         "  -print-default-config\n"
         "    \tPrint the default config file and exit.\n"
         "  -sign-query string\n"
         "    \tSign a \"$path?$query\" string and print the result (useful for debugging signed "
         "requests).\n";
}

// For runs that are expected to end by themselves: printing, signing and failed starts. The binary
// is put in front of the arguments, and the call returns when the program has ended or 30 seconds
// are over. Tests that need a serving process use ServerProcess instead.
RunResult runServer(const std::vector<std::string>& args, const std::string& cwd = "") {
  std::vector<std::string> argv{serverBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o;
  o.cwd = cwd;
  o.timeout = 30s;
  return runProgram(argv, o);
}

// The tests below pick entries by index, so the order counts: entry 0 must stay the listen
// address, and entries 2 and 3 must stay the two secret keys that share a group.
const std::vector<std::string> kDefaultAssignments = {
    R"(listen_address = "localhost:9191")",
    R"(basic_auth_htpasswd_file = "")",
    R"(signed_query_secret = "")",
    R"(signed_query_secret_file = "")",
    R"(rrdtool_command = "exec rrdtool")",
    R"(rrdtool_timeout = "60s")",
    R"(rrdtool_pool_max_size = 8)",
    R"(rrdtool_pool_attrition_delay = "5m")",
    R"(list_rrds_command = "")",
    R"(list_rrds_timeout = "60s")",
    R"(shell_path = "/bin/sh")",
};

// Checks the structure of the printed text rather than a full copy of it: the assignments must
// match exactly, while the wording of the comments is free apart from their number and the name in
// the header.
TEST(SpineCommandLine, PrintDefaultConfigWritesTheDefaultText) {
  RunResult r = runServer({"-print-default-config"});
  ASSERT_EQ(r.exitStatus, 0) << r.describe();
  EXPECT_EQ(r.err, "");
  const std::string& text = r.out;
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n') << "the text ends without a line break";
  // Two empty lines in a row would also upset the split below: the next group would begin with a
  // line break, and its empty first line would count as an assignment.
  EXPECT_EQ(text.find("\n\n\n"), std::string::npos);
  EXPECT_NE(text.front(), '\n');

  // Groups separated by one empty line: the three-line header, then one group
  // per setting (the two secret keys share one), each holding comments and
  // its assignments, in the documented order.
  std::vector<std::string> groups;
  // Cuts at each empty line. For "a\n\nb" the first round finds the break at 1, stores "a" and
  // goes on at 3; the second finds none, stores the rest, "b", and stops. The last group is
  // therefore kept although nothing follows it.
  for (size_t start = 0;;) {
    size_t sep = text.find("\n\n", start);
    groups.push_back(
        text.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
    if (sep == std::string::npos) break;
    start = sep + 2;
  }
  // One entry for each expected group, the header first with no assignments at all.
  const std::vector<std::vector<std::string>> wanted = {
      {},
      {kDefaultAssignments[0]},
      {kDefaultAssignments[1]},
      {kDefaultAssignments[2], kDefaultAssignments[3]},
      {kDefaultAssignments[4]},
      {kDefaultAssignments[5]},
      {kDefaultAssignments[6]},
      {kDefaultAssignments[7]},
      {kDefaultAssignments[8]},
      {kDefaultAssignments[9]},
      {kDefaultAssignments[10]},
  };
  // Must be fatal, because the loop uses the same index for both lists.
  ASSERT_EQ(groups.size(), wanted.size()) << text;
  for (size_t g = 0; g < groups.size(); ++g) {
    SCOPED_TRACE("group " + std::to_string(g) + ":\n" + groups[g]);
    std::vector<std::string> assignments;
    size_t comments = 0;
    for (const auto& line : splitLines(groups[g])) {
      // Whatever does not begin with '#' is taken as an assignment, even an empty or indented
      // line, so stray text makes the comparison below fail instead of being skipped.
      if (!line.empty() && line[0] == '#')
        ++comments;
      else
        assignments.push_back(line);
    }
    EXPECT_EQ(assignments, wanted[g]);
    if (g == 0)
      EXPECT_EQ(comments, 3u);
    else
      EXPECT_GE(comments, 1u);
  }
  EXPECT_NE(groups[0].find("tarvex"), std::string::npos);
}

// Ties the printed text to the parser: a key that is printed but not known, or a default that the
// server itself refuses, would keep it from starting.
TEST(SpineCommandLine, DefaultTextFedBackAsConfigurationStartsTheServer) {
  RunResult printed = runServer({"-print-default-config"});
  ASSERT_EQ(printed.exitStatus, 0) << printed.describe();
  std::string config = printed.out;
  const std::string from = kDefaultAssignments[0];
  size_t at = config.find(from);
  ASSERT_NE(at, std::string::npos);
  // Only the address is changed, because the fixed default port could be in use. ServerProcess
  // puts a port of its own in place of @PORT@.
  config.replace(at, from.size(), R"(listen_address = "127.0.0.1:@PORT@")");
  TempDir dir;
  ServerProcess server(dir, config);
  ASSERT_TRUE(server.started()) << server.startFailure();
  EXPECT_TRUE(server.logLinesWith("unknown config key").empty()) << server.log();
  EXPECT_EQ(server.get("/api/v1/ping").body, kPong);
}

// Naming a missing configuration file makes both outcomes visible without starting a server. If
// the option is on, the text is printed and the file does not matter; if it is off, reading the
// file fails with status 1.
TEST(SpineCommandLine, PrintDefaultConfigOptionForms) {
  TempDir dir;
  const std::string missing = dir.file("missing.toml");
  // The plain form serves as the reference for all the others; what the text holds is checked in a
  // test of its own.
  const std::string defaultText = runServer({"-print-default-config"}).out;
  ASSERT_FALSE(defaultText.empty());
  struct Case {
    std::vector<std::string> args;  // after "-config <missing file>"
    bool prints;
  };
  // A value for this option counts only when joined with '='. When the option is repeated the last
  // one wins: on followed by "=false" does not print, and the reverse does. Printing also comes
  // before signing when both are asked for, and the empty row shows the behaviour without the
  // option.
  const std::vector<Case> cases = {
      {{"-print-default-config"}, true},
      {{"--print-default-config"}, true},
      {{"-print-default-config", "false"}, true},  // false is a left-over argument
      {{"-print-default-config=1"}, true},
      {{"-print-default-config=t"}, true},
      {{"-print-default-config=T"}, true},
      {{"-print-default-config=TRUE"}, true},
      {{"-print-default-config=true"}, true},
      {{"-print-default-config=True"}, true},
      {{"-print-default-config=0"}, false},
      {{"-print-default-config=f"}, false},
      {{"-print-default-config=F"}, false},
      {{"-print-default-config=FALSE"}, false},
      {{"-print-default-config=false"}, false},
      {{"-print-default-config=False"}, false},
      {{"-print-default-config", "-print-default-config=false"}, false},
      {{"-print-default-config=false", "-print-default-config"}, true},
      {{"-print-default-config", "-sign-query", "/api/v1/ping?a=1"}, true},
      {{}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"-config", missing};
    // The missing file comes first in each command line, so the arguments of the row cannot be
    // taken for its value.
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string joined;
    for (const auto& a : args) joined += " " + a;
    SCOPED_TRACE(joined);
    RunResult r = runServer(args);
    if (c.prints) {
      EXPECT_EQ(r.exitStatus, 0) << r.describe();
      EXPECT_EQ(r.out, defaultText);
      EXPECT_EQ(r.err, "");
    } else {
      // Not printing, the missing file is read and start-up fails.
      EXPECT_EQ(r.exitStatus, 1) << r.describe();
      EXPECT_EQ(r.out, "");
      auto lines = splitLines(r.err);
      ASSERT_EQ(lines.size(), 1u) << r.err;
      EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::string("^") + kLogPrefixPattern +
                                                        "unable to read configuration: .+$")))
          << lines[0];
    }
  }
}

// Each run must end while the arguments are being parsed, with the message and the usage listing
// on the error output. Asking for help gives the same listing there, but with status 0 instead of
// 2.
TEST(SpineCommandLine, UsageAndCommandLineErrors) {
  const std::string program = serverBinary();
  struct Case {
    std::vector<std::string> args;
    std::string message;  // before the usage listing
    int exitStatus;
  };
  // Arguments are read from left to right and the first one that settles the matter wins: "-h -x"
  // is a call for help, "-x -h" an error about -x. Help also beats an earlier print option, as
  // nothing is carried out before parsing is done. Unknown options are reported with a single
  // dash, so "--nope" becomes "-nope", while bad syntax is quoted as typed.
  const std::vector<Case> cases = {
      {{"-h"}, "", 0},
      {{"-help"}, "", 0},
      {{"--help"}, "", 0},
      {{"--h"}, "", 0},
      {{"-h", "-x"}, "", 0},
      {{"-print-default-config", "-h"}, "", 0},
      {{"-x"}, "flag provided but not defined: -x\n", 2},
      {{"--nope"}, "flag provided but not defined: -nope\n", 2},
      {{"-x", "-h"}, "flag provided but not defined: -x\n", 2},
      {{"-x=1"}, "flag provided but not defined: -x\n", 2},
      {{"-Config", "a"}, "flag provided but not defined: -Config\n", 2},
      {{"-config"}, "flag needs an argument: -config\n", 2},
      {{"-print-default-config=false", "-config"}, "flag needs an argument: -config\n", 2},
      {{"-sign-query"}, "flag needs an argument: -sign-query\n", 2},
      {{"-print-default-config=maybe"},
       "invalid boolean value \"maybe\" for -print-default-config: parse error\n",
       2},
      {{"-print-default-config="},
       "invalid boolean value \"\" for -print-default-config: parse error\n",
       2},
      {{"---x"}, "bad flag syntax: ---x\n", 2},
      {{"-=x"}, "bad flag syntax: -=x\n", 2},
      {{"--=x"}, "bad flag syntax: --=x\n", 2},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += " " + a;
    SCOPED_TRACE(joined);
    RunResult r = runServer(c.args);
    EXPECT_EQ(r.exitStatus, c.exitStatus) << r.describe();
    // The whole output is compared, so a log line or a second error message would fail here.
    EXPECT_EQ(r.err, c.message + usage(program));
    EXPECT_EQ(r.out, "");
  }
}

// Two runs with the same arguments: the first fails because the file is missing, the second
// because of what is in it. Together they show that "-x" was used as a path both times.
TEST(SpineCommandLine, ConfigTakesTheNextArgumentWhateverItLooksLike) {
  TempDir dir;
  // "-x" becomes the configuration path, relative to the working directory.
  RunResult r = runServer({"-config", "-x"}, dir.path());
  EXPECT_EQ(r.exitStatus, 1) << r.describe();
  EXPECT_NE(r.err.find("unable to read configuration: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("flag provided but not defined"), std::string::npos) << r.err;

  // With a file of that name, it is the configuration.
  const int port = freePort();
  // The unknown key serves two ends: it makes the server stop by itself instead of running into
  // the timeout, and its name in the error shows that this very file was read.
  dir.write("-x", "listen_address = \"127.0.0.1:" + std::to_string(port) + "\"\nbogus_key = 1\n");
  r = runServer({"-config", "-x"}, dir.path());
  EXPECT_EQ(r.exitStatus, 1) << r.describe();
  EXPECT_NE(r.err.find("unknown config key: bogus_key"), std::string::npos) << r.err;
}

// @CONFIG@ stands for the path of the configuration file that ServerProcess writes; it is filled
// in both as a separate argument and after '='.
TEST(SpineCommandLine, ArgumentFormsThatStartTheServer) {
  // A plain word, "--" or "-" ends the options, which is why the unknown "-x" after them is not an
  // error. Of two -config options the last is used, so the missing file named first does no harm.
  // An empty -sign-query counts as not given, and the server starts.
  const std::vector<std::vector<std::string>> cases = {
      {"-config", "@CONFIG@"},
      {"--config", "@CONFIG@"},
      {"-config=@CONFIG@"},
      {"--config=@CONFIG@"},
      {"-config", "@CONFIG@", "leftover", "-x"},
      {"-config", "@CONFIG@", "--", "-x"},
      {"-config", "@CONFIG@", "-", "-x"},
      {"-print-default-config=false", "-config", "@CONFIG@"},
      {"-config", "no-such-file.toml", "-config", "@CONFIG@"},
      {"-config", "@CONFIG@", "-sign-query="},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += " " + a;
    SCOPED_TRACE(joined);
    // A new directory and server for each row, so no row can find the files or the log of the one
    // before.
    TempDir dir;
    ServerProcess server(dir, ServerOptions{"", args});
    ASSERT_TRUE(server.started()) << server.startFailure();
    EXPECT_TRUE(server.waitForLogLine("listening on " + server.address()).has_value())
        << server.log();
    EXPECT_EQ(server.get("/api/v1/ping").body, kPong);
    // The log goes to the error output; nothing may appear on the standard one.
    EXPECT_EQ(server.stdoutText(), "");
  }
}

TEST(SpineCommandLine, WithoutOptionsTheServerUsesTheDefaultAddress) {
  TempDir dir;
  // Started directly and without arguments, because ServerProcess would supply a configuration of
  // its own. The working directory is an empty one, so no file lying around can have an effect.
  ChildProcess child({serverBinary()}, dir.file("out"), dir.file("err"), dir.path());
  ASSERT_TRUE(child.started()) << child.startError();
  // The line comes before the listener opens, so it is written even when
  // something else holds the default port on this machine.
  auto line = child.waitForStderrLine("listening on", 30s);
  ASSERT_TRUE(line.has_value()) << child.stderrText();
  // The address is the one in the first entry of kDefaultAssignments; the two have to change
  // together.
  EXPECT_TRUE(std::regex_match(
      *line, std::regex(std::string("^") + kLogPrefixPattern + "listening on localhost:9191$")))
      << *line;
}

TEST(SpineStartUp, ListeningLineNamesTheConfiguredAddress) {
  TempDir dir;
  ServerProcess server(dir);
  ASSERT_TRUE(server.started()) << server.startFailure();
  auto line = server.waitForLogLine("listening on");
  ASSERT_TRUE(line.has_value()) << server.log();
  // The address is quoted for the pattern, since its dots would otherwise match any character.
  EXPECT_TRUE(
      std::regex_match(*line, std::regex(std::string("^") + kLogPrefixPattern + "listening on " +
                                         regexQuote(server.address()) + "$")))
      << *line;
  EXPECT_EQ(server.stdoutText(), "");
}

// ---- start-up failures ----

TEST(SpineStartUp, ListenAddressForms) {
  // A numeric host, a name to be resolved, and no host at all.
  for (const std::string address : {"127.0.0.1:@PORT@", "localhost:@PORT@", ":@PORT@"}) {
    SCOPED_TRACE(address);
    TempDir dir;
    ServerProcess server(dir, "listen_address = \"" + address + "\"\n");
    ASSERT_TRUE(server.started()) << server.startFailure();
    // Rebuilds the address as it was configured: everything up to the first '@', then the port.
    // With port 40000 the last form becomes ":40000". The log must show this text, not the address
    // the name was resolved to.
    std::string shown = address.substr(0, address.find('@')) + std::to_string(server.port());
    auto line = server.waitForLogLine("listening on ");
    ASSERT_TRUE(line.has_value());
    // The space in front ties the match to the start of the message, right after the log prefix.
    EXPECT_TRUE(line->ends_with(" listening on " + shown)) << *line;
    EXPECT_EQ(server.get("/api/v1/ping").body, kPong);
  }
}

// The listening line is written before the address is tried, so even an address without a port
// appears in it. The error has to follow directly and end the process with status 1.
TEST(SpineStartUp, UnusableListenAddressEndsAfterTheListeningLine) {
  // Keeps its port taken for as long as it lives, so it has to be declared outside the loop.
  HeldPort busy;
  // Cut to 16 bits, the last three ports would be 0, 34463 and 40001, all of which could be
  // opened; the server would then run on a port nobody configured instead of failing.
  const std::vector<std::string> addresses = {
      "127.0.0.1:" + std::to_string(busy.port()),
      "[::1]:" + std::to_string(freePort()),
      "127.0.0.1",
      // Ports past 16 bits, which the resolver alone would wrap around.
      "127.0.0.1:65536",
      "127.0.0.1:99999",
      "127.0.0.1:105537",
  };
  for (const auto& address : addresses) {
    SCOPED_TRACE(address);
    TempDir dir;
    std::string config = dir.write("c.toml", "listen_address = \"" + address + "\"\n");
    RunResult r = runServer({"-config", config});
    EXPECT_EQ(r.exitStatus, 1) << r.describe();
    auto lines = splitLines(r.err);
    // The checks below count from the end, so other lines may come before, but there have to be at
    // least two.
    ASSERT_GE(lines.size(), 2u) << r.err;
    const std::string prefix = std::string("^") + kLogPrefixPattern;
    EXPECT_TRUE(std::regex_match(lines[lines.size() - 2],
                                 std::regex(prefix + "listening on " + regexQuote(address) + "$")))
        << lines[lines.size() - 2];
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex(prefix + "error in ListenAndServe: .+$")))
        << lines.back();
  }
}

// Too few descriptors for the pool or the listener end start-up with a
// dated fatal line; a limit that leaves room for fewer event loops than
// CPUs serves with fewer loops. Never does the process end by a signal.
TEST(SpineStartUp, LowDescriptorLimitsServeOrFailCleanly) {
  // The outcome expected under one limit: a server that answers, or a process that ends by itself
  // with status 1.
  struct Case {
    int limit;
    bool serves;
  };
  // Where the low limits run out depends on the descriptors inherited.
  const std::string fatal = "(unable to spawn rrdtool remote control|error in ListenAndServe)";
  // The values keep away from the point where serving becomes possible: 5 and 8 are clearly too
  // few, 32 and 64 have to be enough.
  const std::vector<Case> cases = {{5, false}, {8, false}, {32, true}, {64, true}};
  const std::string prefix = std::string("^") + kLogPrefixPattern;
  for (const auto& c : cases) {
    SCOPED_TRACE("ulimit -n " + std::to_string(c.limit));
    TempDir dir;
    // Read before the environment is changed below; it is needed both inside the wrapper and for
    // putting the variable back.
    std::string real = serverBinary();
    // The limit is set in the shell and kept across exec, which replaces the shell, so the status
    // seen by the test is the server's own. If the limit cannot be set the script ends with 99,
    // which cannot be mistaken for the server's 1. "$@" hands the arguments on unchanged.
    std::string wrapper =
        dir.write("limited",
                  // Descriptors that the test runner leaked to us would eat into the
                  // limit, so the wrapper closes them first.
                  "#!/bin/sh\nfor fd in 3 4 5 6 7 8 9; do eval \"exec $fd>&-\"; done\nulimit -n " +
                      std::to_string(c.limit) + " || exit 99\nexec '" + real + "' \"$@\"\n",
                  0755);
    // A start that is bound to fail is run to its end, which gives both the status and the
    // complete error output.
    if (!c.serves) {
      std::string config = dir.write(
          "c.toml", "listen_address = \"127.0.0.1:" + std::to_string(freePort()) + "\"\n");
      RunOptions o;
      o.timeout = 30s;
      RunResult r = runProgram({wrapper, "-config", config}, o);
      // The status tells an orderly end from one by a signal.
      EXPECT_EQ(r.exitStatus, 1) << r.describe();
      auto lines = splitLines(r.err);
      ASSERT_FALSE(lines.empty()) << r.describe();
      // Only the last line is checked, because the listening line may or may not come before it,
      // depending on which step ran out of descriptors.
      EXPECT_TRUE(std::regex_match(lines.back(), std::regex(prefix + fatal + ": .+$")))
          << lines.back();
      continue;
    }
    ::setenv("TARVEX_BINARY", wrapper.c_str(), 1);
    // Created between the two changes to the environment, so that this process alone starts
    // through the wrapper. The variable is put back before the first fatal check, since leaving
    // the test early would otherwise hand the wrapper to the tests after it.
    ServerProcess server(dir);
    ::setenv("TARVEX_BINARY", real.c_str(), 1);
    ASSERT_TRUE(server.started()) << server.startFailure();
    EXPECT_EQ(server.get("/api/v1/ping").body, kPong) << server.log();
    const std::string rrd = dir.file("a.rrd");
    ASSERT_TRUE(makeRrd(rrd));
    // A ping needs no rrdtool. This request reads a real file, so it shows that the limit leaves
    // enough descriptors for the actual work as well.
    HttpResponse x = server.get("/api/v1/xport?start=1700000000&end=1700004000&xport=" +
                                percentEncode("DEF:a=" + rrd + ":in:AVERAGE XPORT:a"));
    EXPECT_EQ(x.status, 200) << x.body << server.log();
    EXPECT_TRUE(server.alive()) << server.log();
  }
}

// Reading the configuration is the first step that can fail here, so the output is one single
// line: no listening line and nothing about the pool.
TEST(SpineStartUp, UnreadableOrInvalidConfigurationEndsStartUp) {
  struct Case {
    std::string name;
    std::string config;   // written after a valid listen_address line
    std::string message;  // exact text after "unable to read configuration: "; empty: any text
  };
  // Values that are not text are turned into text and then parsed as durations, which explains the
  // quoted forms: 60 becomes "60", 1.5 becomes "1.500000", and both lack a unit, while "true" has
  // no number to begin with. The last three rows leave the message open and only ask that some
  // cause is given.
  const std::vector<Case> cases = {
      {"integer duration", "rrdtool_timeout = 60\n", "time: missing unit in duration \"60\""},
      {"float duration", "rrdtool_pool_attrition_delay = 1.5\n",
       "time: missing unit in duration \"1.500000\""},
      {"boolean duration", "list_rrds_timeout = true\n", "time: invalid duration \"true\""},
      {"unit after a space", "rrdtool_timeout = \"1 m\"\n",
       "time: unknown unit \" m\" in duration \"1 m\""},
      {"day unit", "rrdtool_timeout = \"5d\"\n", "time: unknown unit \"d\" in duration \"5d\""},
      {"empty duration", "rrdtool_timeout = \"\"\n", "time: invalid duration \"\""},
      {"sign alone", "rrdtool_timeout = \"-\"\n", "time: invalid duration \"-\""},
      {"TOML syntax error", "shell_path = \"/bin/sh\n", ""},
      {"text of the wrong kind", "shell_path = 5\n", ""},
      {"integer of the wrong kind", "rrdtool_pool_max_size = \"8\"\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.write(
        "c.toml", "listen_address = \"127.0.0.1:" + std::to_string(freePort()) + "\"\n" + c.config);
    RunResult r = runServer({"-config", path});
    EXPECT_EQ(r.exitStatus, 1) << r.describe();
    EXPECT_EQ(r.out, "");
    auto lines = splitLines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    // A line without the log prefix is put into the text itself, so the failed comparison shows
    // what was written.
    std::string message = logMessage(lines[0]).value_or("(no log line: " + lines[0] + ")");
    // With no fixed text, it is enough that something follows the prefix.
    if (c.message.empty())
      EXPECT_TRUE(message.starts_with("unable to read configuration: ") &&
                  message.size() > std::string("unable to read configuration: ").size())
          << message;
    else
      EXPECT_EQ(message, "unable to read configuration: " + c.message);
  }

  // A file that does not exist, and one that cannot be read: the message
  // names the file.
  TempDir dir;
  // The two fail at different steps, and the message says which: the missing file cannot be
  // opened, whereas a directory can be opened but not read.
  const std::pair<std::string, std::string> unreadable[] = {
      {dir.file("missing.toml"),
       "open " + dir.file("missing.toml") + ": No such file or directory"},
      {dir.path(), "read " + dir.path() + ": Is a directory"},
  };
  for (const auto& [path, cause] : unreadable) {
    SCOPED_TRACE(path);
    RunResult r = runServer({"-config", path});
    EXPECT_EQ(r.exitStatus, 1) << r.describe();
    auto lines = splitLines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::string("^") + kLogPrefixPattern +
                                                      "unable to read configuration: .+$")))
        << lines[0];
    EXPECT_EQ(logMessage(lines[0]).value_or(""), "unable to read configuration: " + cause);
  }
}

// All unknown keys are collected before the server gives up, so that one run shows every mistake
// in the file.
TEST(SpineStartUp, UnknownKeysAreReportedInFileOrderThenStartUpAborts) {
  TempDir dir;
  // RRDTOOL_COMMAND is missing from the expected messages because key names are matched without
  // regard to case. The table is reported twice, once as "server" and once for the key inside it,
  // written with a dot; a known key name does not count when it stands in a table.
  const std::string config =
      "foo = 1\n"
      "listen_address = \"127.0.0.1:" +
      std::to_string(freePort()) +
      "\"\n"
      "RRDTOOL_COMMAND = \"exec rrdtool\"\n"
      "bar = \"x\"\n"
      "signedQuerySecretBytes = \"abc\"\n"
      "[server]\n"
      "listen_address = \"127.0.0.1:1\"\n";
  RunResult r = runServer({"-config", dir.write("c.toml", config)});
  EXPECT_EQ(r.exitStatus, 1) << r.describe();
  EXPECT_EQ(r.out, "");
  const std::vector<std::string> messages = {
      "unknown config key: foo",
      "unknown config key: bar",
      "unknown config key: signedQuerySecretBytes",
      "unknown config key: server",
      "unknown config key: server.listen_address",
      "aborting due to invalid configuration.",
  };
  auto lines = splitLines(r.err);
  // Four top-level keys, one nested key and the closing line make six; the match in number also
  // guards the index below.
  ASSERT_EQ(lines.size(), messages.size()) << r.err;
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(logMessage(lines[i]).value_or(lines[i]), messages[i]);
}

// This failure is reported without the usual log prefix and without a line break at the end, which
// is why the raw error output is checked here and not split into lines.
TEST(SpineStartUp, UnreadableSecretFileEndsStartUpWithAPlainMessage) {
  TempDir dir;
  // One path that does not exist and one that is a directory, so both opening and reading can
  // fail.
  for (const std::string& secret : {dir.file("missing-secret"), dir.path()}) {
    SCOPED_TRACE(secret);
    // An inline secret is set as well, to show that the server does not fall back to it when the
    // file cannot be used.
    std::string config =
        dir.write("c.toml", "listen_address = \"127.0.0.1:" + std::to_string(freePort()) +
                                "\"\nsigned_query_secret = \"inline\"\n"
                                "signed_query_secret_file = \"" +
                                secret + "\"\n");
    RunResult r = runServer({"-config", config});
    EXPECT_EQ(r.exitStatus, 1) << r.describe();
    EXPECT_EQ(r.out, "");
    const std::string prefix = "unable to load config: unable to load signed_query_secret_file: ";
    EXPECT_TRUE(r.err.starts_with(prefix)) << r.err;
    EXPECT_GT(r.err.size(), prefix.size()) << r.err;
    EXPECT_EQ(r.err.find('\n'), std::string::npos) << "no line break: " << r.err;
  }
}

// A configured secret file that is empty is said once, just before the
// listening line, and how open that leaves the server; every other set-up
// starts with the listening line alone, and the signing mode's output is the
// same whatever the server would log.
TEST(SpineStartUp, EmptySecretFileIsLoggedBeforeListening) {
  TempDir dir;
  const std::string empty = dir.write("empty-secret", "");
  const std::string secret = dir.write("secret", "s3cret");
  const std::string passwords = dir.file("htpasswd");
  // The password file needs a real entry, as the rows using it expect a ping without credentials
  // to be turned away with 401.
  ASSERT_TRUE(addHtpasswdUser(passwords, "alice", "alice pass", HtpasswdScheme::bcrypt));
  const std::string pw = "basic_auth_htpasswd_file = \"" + passwords + "\"\n";
  auto file = [](const std::string& path) {
    return "signed_query_secret_file = \"" + path + "\"\n";
  };
  // The part of the warning common to all rows with an empty file; the words about open access are
  // added only where no password file guards the server.
  const std::string off = "signed_query_secret_file " + empty + " is empty: signed queries are off";
  struct Case {
    std::string name;
    std::string config;
    // The full text of the line before the listening line, or nullopt where the listening line
    // must stand alone.
    std::optional<std::string> warning;
    int plainPing;  // the status of an unsigned ping without credentials
  };
  // The second row shows that the file takes precedence even when it is empty: the inline secret
  // is ignored and the unsigned ping gets 200, not the 403 of the row with a filled file. With a
  // password file the same ping gets 401, whether or not a secret file is named.
  const Case cases[] = {
      {"empty secret file", file(empty), off + " and access is open to everyone", 200},
      {"empty secret file over an inline secret",
       "signed_query_secret = \"inline\"\n" + file(empty), off + " and access is open to everyone",
       200},
      {"empty secret file and a password file", file(empty) + pw, off, 401},
      {"secret file with bytes", file(secret), std::nullopt, 403},
      {"no secret file", "", std::nullopt, 200},
      {"password file only", pw, std::nullopt, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir serverDir;
    ServerProcess server(serverDir, c.config);
    ASSERT_TRUE(server.started()) << server.startFailure();
    // The log may be read only after this line has come, or the list collected below could be cut
    // short.
    ASSERT_TRUE(server.waitForLogLine("listening on " + server.address()).has_value())
        << server.log();
    // Collects the messages up to and including the listening line and leaves out what comes
    // later. Comparing the whole list checks text, number and order at once.
    std::vector<std::string> startUp;
    for (const auto& line : server.logLines()) {
      startUp.push_back(logMessage(line).value_or(line));
      if (startUp.back().starts_with("listening on ")) break;
    }
    std::vector<std::string> want;
    if (c.warning) want.push_back(*c.warning);
    want.push_back("listening on " + server.address());
    EXPECT_EQ(startUp, want) << server.log();
    EXPECT_EQ(server.get("/api/v1/ping").status, c.plainPing);
    EXPECT_EQ(server.stdoutText(), "");

    // Runs with the configuration of the server that is still up. Signing ends without opening the
    // listener, so the port in use does not disturb it, and the warning must not appear in its
    // output.
    RunResult signedMode = runServer({"-config", server.configPath(), "-sign-query", "/p?a=1"});
    EXPECT_EQ(signedMode.exitStatus, 0) << signedMode.describe();
    EXPECT_EQ(signedMode.err, "");
    // The row's secret is recognised by the full path of its file. That path includes the
    // directory, so "empty-secret" in the same directory does not match it.
    const std::string key = c.config.find(secret) != std::string::npos ? "s3cret" : "";
    EXPECT_EQ(signedMode.out, "/p?" + signQuery(key, "/p", "a=1"));
  }
}

// Negative durations load as written; the pool's start-up step, which cannot
// use them, refuses them. Signing still works with such a file, since it
// comes before the pool.
TEST(SpineStartUp, NegativePoolDurationsAreRefusedAtThePoolStep) {
  // The causes are worded differently because each setting is checked with a message of its own.
  const std::pair<std::string, std::string> cases[] = {
      {"rrdtool_timeout = \"-5s\"\n", "rrdtool command timeout is negative"},
      {"rrdtool_pool_attrition_delay = \"-1m\"\n",
       "rrdtool_pool_attrition_delay must not be negative"},
  };
  for (const auto& [config, cause] : cases) {
    SCOPED_TRACE(config);
    TempDir dir;
    std::string path = dir.write(
        "c.toml", "listen_address = \"127.0.0.1:" + std::to_string(freePort()) + "\"\n" + config);
    RunResult r = runServer({"-config", path});
    EXPECT_EQ(r.exitStatus, 1) << r.describe();
    auto lines = splitLines(r.err);
    // One line only: the pool comes before the listener, so no listening line may have been
    // written.
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(logMessage(lines[0]).value_or(lines[0]),
              "unable to spawn rrdtool remote control: " + cause);

    // The same file that has just stopped the server is used again, now for signing.
    RunResult signedMode = runServer({"-config", path, "-sign-query", "/p?a=1"});
    EXPECT_EQ(signedMode.exitStatus, 0) << signedMode.describe();
    // The signature is added to the query as the parameter s; its value is not looked at here,
    // only that signing went through.
    EXPECT_TRUE(signedMode.out.starts_with("/p?a=1&s=")) << signedMode.out;
  }
}

}  // namespace
}  // namespace tarvex::e2e
