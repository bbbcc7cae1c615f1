/*
 * Checks ParseCommandLine as a function from an argument list to an outcome. One table pairs
 * argument lists with the status, text and field values they must give. The expected usage is
 * spelled out by hand instead of taken from usageText, so a changed option table or layout shows
 * up as a failure. Two shorter tests cover the accepted boolean spellings and the program name
 * shown in the usage.
 */
#include "core/options.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarvex {
namespace {

// The listing for the program name "tarvex", written out byte for byte.
const std::string kUsage =
    "Usage of tarvex:\n"
    "  -config string\n"
    "    \tPath to the configuration file.\n"
    "  -print-default-config\n"
    "    \tPrint the default config file and exit.\n"
    "  -sign-query string\n"
    "    \tSign a \"$path?$query\" string and print the result (useful for debugging signed "
    "requests).\n";

// One row of the table; the test puts the program name in front of args before parsing. An empty
// want means that no options may come back, and status then tells help from an error.
struct Case {
  std::vector<std::string> args;  // after the program name
  std::optional<CommandLine> want;
  int status = 0;
  std::string stderrText;  // for failures; "" means the usage alone
};

// Lets a row name only the fields it cares about. The aggregate is filled by position, so
// reordering the fields of CommandLine needs the same change here.
CommandLine cl(std::string config, bool print = false, std::string sign = "") {
  return CommandLine{std::move(config), print, std::move(sign)};
}

// A successful parse must also give status 0 and an empty stderrText, so these rows check that
// there is nothing to print beside the options.
Case ok(std::vector<std::string> args, CommandLine want) { return {std::move(args), want, 0, ""}; }
// message comes without its line break; the break and the usage listing are added here, in the
// same layout as the parser's failure path.
Case err(std::vector<std::string> args, const std::string& message) {
  return {std::move(args), std::nullopt, 2, message + "\n" + kUsage};
}
// Help differs from an error by its status 0 and by a text that is the listing alone, with no
// message line before it.
Case help(std::vector<std::string> args) { return {std::move(args), std::nullopt, 0, kUsage}; }

TEST(ParseCommandLine, Table) {
  const Case cases[] = {
      ok({}, cl("")),
      ok({"-config", "a.toml"}, cl("a.toml")),
      ok({"--config", "a.toml"}, cl("a.toml")),
      ok({"-config=a.toml"}, cl("a.toml")),
      ok({"--config=a=b"}, cl("a=b")),
      ok({"-config="}, cl("")),
      // A text option takes the next argument whatever it looks like.
      ok({"-config", "-x"}, cl("-x")),
      ok({"-config", "--"}, cl("--")),
      ok({"-config", ""}, cl("")),
      ok({"-sign-query", "/api/v1/xport?a=1"}, cl("", false, "/api/v1/xport?a=1")),
      ok({"-sign-query", "/p?q", "--config", "c"}, cl("c", false, "/p?q")),
      // Booleans never consume the next argument.
      ok({"-print-default-config"}, cl("", true)),
      ok({"--print-default-config"}, cl("", true)),
      ok({"-print-default-config=false"}, cl("", false)),
      ok({"-print-default-config", "false"}, cl("", true)),
      ok({"-print-default-config", "-config", "/does/not/exist"}, cl("/does/not/exist", true)),
      // The last value counts.
      ok({"-config", "a", "-config", "b"}, cl("b")),
      ok({"-print-default-config", "-print-default-config=0"}, cl("", false)),
      // The end of the options; what follows is left over and ignored.
      ok({"--", "-x"}, cl("")),
      ok({"-config", "a", "--", "-config", "b"}, cl("a")),
      ok({"-", "-x"}, cl("")),
      ok({"file", "-x"}, cl("")),
      ok({"", "-x"}, cl("")),
      ok({"-config", "a", "rest", "-h"}, cl("a")),
      help({"-h"}),
      help({"-help"}),
      help({"--help"}),
      help({"--h"}),
      help({"-h=1"}),
      help({"-config", "a", "-h", "-x"}),
      err({"-x"}, "flag provided but not defined: -x"),
      err({"--x=1"}, "flag provided but not defined: -x"),
      err({"-Config", "a"}, "flag provided but not defined: -Config"),
      err({"-x", "-h"}, "flag provided but not defined: -x"),
      err({"-config"}, "flag needs an argument: -config"),
      err({"--sign-query"}, "flag needs an argument: -sign-query"),
      err({"-print-default-config=yes"},
          "invalid boolean value \"yes\" for -print-default-config: parse error"),
      err({"--print-default-config="},
          "invalid boolean value \"\" for -print-default-config: parse error"),
      err({"-print-default-config=tRUE"},
          "invalid boolean value \"tRUE\" for -print-default-config: parse error"),
      err({"-print-default-config=a\"b\n"},
          "invalid boolean value \"a\\\"b\\n\" for -print-default-config: parse error"),
      err({"---config", "a"}, "bad flag syntax: ---config"),
      err({"-=config"}, "bad flag syntax: -=config"),
      err({"--=x"}, "bad flag syntax: --=x"),
      err({"-="}, "bad flag syntax: -="),
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"tarvex"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string label;
    // The brackets keep argument borders and empty arguments visible in a failure: -config
    // followed by an empty string prints as [-config][].
    for (const auto& a : c.args) label += "[" + a + "]";

    ParseOutcome got = ParseCommandLine(argv);
    EXPECT_EQ(got.exitStatus, c.status) << label;
    EXPECT_EQ(got.stderrText, c.stderrText) << label;
    // Fatal on a mismatch, because the field checks below dereference got.options and may do so
    // only where it is known to be set.
    ASSERT_EQ(got.options.has_value(), c.want.has_value()) << label;
    if (c.want) {
      EXPECT_EQ(got.options->config, c.want->config) << label;
      EXPECT_EQ(got.options->printDefaultConfig, c.want->printDefaultConfig) << label;
      EXPECT_EQ(got.options->signQuery, c.want->signQuery) << label;
    }
  }
}

// Covers the twelve spellings that parseBool lists; refused ones, such as yes and tRUE, are rows
// of the table above.
TEST(ParseCommandLine, BooleanValues) {
  for (std::string v : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto got = ParseCommandLine({"tarvex", "-print-default-config=" + v});
    ASSERT_TRUE(got.options) << v;
    EXPECT_TRUE(got.options->printDefaultConfig) << v;
  }
  for (std::string v : {"0", "f", "F", "FALSE", "false", "False"}) {
    // The bare option sets the field to true first, so a false result must come from the second
    // argument and not from the field's default.
    auto got = ParseCommandLine({"tarvex", "-print-default-config", "-print-default-config=" + v});
    ASSERT_TRUE(got.options) << v;
    EXPECT_FALSE(got.options->printDefaultConfig) << v;
  }
}

// argv[0] is a relative path here, to show that it is printed whole and not cut down to its last
// component.
TEST(ParseCommandLine, UsageNamesTheProgramAsTyped) {
  auto got = ParseCommandLine({"./build/tarvex", "-x"});
  EXPECT_EQ(got.exitStatus, 2);
  // Cuts the first line off kUsage, the only one that depends on the program name, and compares
  // the option entries unchanged.
  EXPECT_EQ(got.stderrText, "flag provided but not defined: -x\nUsage of ./build/tarvex:\n" +
                                kUsage.substr(std::string("Usage of tarvex:\n").size()));
  EXPECT_EQ(usageText("tarvex"), kUsage);
}

}  // namespace
}  // namespace tarvex
