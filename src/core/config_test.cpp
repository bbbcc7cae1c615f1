/*
 * Tests the configuration code through files written to temporary directories. Tables of named
 * cases drive most of it: loadText feeds TOML text to LoadConfigFile, and each case states the
 * unknown keys, the record or the error it expects. The default text, the defaults that
 * PopulateMissing fills in and the hand-written record from defaults() are compared with one
 * another, so that none of the three can drift alone. The remaining tests cover the signing
 * secret's file and the warning for an empty one, both of which need PopulateMissing to run first.
 */
#include "core/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace tarvex {
namespace {

using testsupport::TempDir;

// Nanoseconds in a second, the unit of ConfigDuration::ns.
constexpr int64_t kS = 1000 * 1000 * 1000;

// Goes through a file on purpose, so that reading is covered along with decoding. The load has
// finished by the time dir is destroyed on return.
Result<std::vector<std::string>> loadText(const std::string& toml, TarvexConfig& into) {
  TempDir dir;
  return LoadConfigFile(dir.write("tarvex.toml", toml), into);
}

// Written out by hand instead of calling PopulateMissing, so that it can serve as an independent
// yardstick for it. The settings left out have an empty string as their default.
TarvexConfig defaults() {
  TarvexConfig c;
  c.RRDToolCommand = "exec rrdtool";
  c.RRDToolTimeout.ns = 60 * kS;
  c.RRDToolPoolMaxSize = 8;
  c.RRDToolPoolAttritionDelay.ns = 300 * kS;
  c.ListRRDsTimeout.ns = 60 * kS;
  c.Shell = "/bin/sh";
  c.ListenAddress = "localhost:9191";
  return c;
}

using Check = std::function<void(const TarvexConfig&)>;

// `unknown` is the exact list LoadConfigFile must return, order included. `check` may be null when
// only that list matters.
struct LoadCase {
  std::string name;
  std::string toml;
  std::vector<std::string> unknown;
  Check check;  // what the loaded record holds
};

// Each case loads into a fresh record without PopulateMissing, so a value of "" or 0 shows that
// the key was not applied, or was applied as zero, with no default hiding it.
TEST(LoadConfigFile, DecodesAndReportsUnknownKeys) {
  const LoadCase cases[] = {
      {"empty file", "", {}, [](const TarvexConfig& c) { EXPECT_EQ(c, TarvexConfig{}); }},
      {"unknown keys in file order", "foo = 1\nbar = 2\n", {"foo", "bar"}, nullptr},
      {"file order is not name order", "zz = 1\naa = 2\nmm = 3", {"zz", "aa", "mm"}, nullptr},
      {"table header is a key",
       "[server]\nlisten_address = \"x:1\"\n",
       {"server", "server.listen_address"},
       [](const TarvexConfig& c) { EXPECT_EQ(c.ListenAddress, ""); }},
      {"tables interleaved",
       "zz = 1\n[b]\ny = 1\n[a]\nx = 1\n[b.c]\nz = 1\n",
       {"zz", "b", "b.y", "a", "a.x", "b.c", "b.c.z"},
       nullptr},
      {"dotted key", "x.y = 1\n", {"x", "x.y"}, nullptr},
      {"inline table", "t = { b = 1, a = 2 }\n", {"t", "t.b", "t.a"}, nullptr},
      {"array of tables", "[[t]]\na = 1\n[[t]]\nb = 2\n", {"t", "t.a", "t.b"}, nullptr},
      {"setting inside a table is unknown",
       "[x]\nrrdtool_timeout = 60\n",
       {"x", "x.rrdtool_timeout"},
       [](const TarvexConfig& c) { EXPECT_EQ(c.RRDToolTimeout.ns, 0); }},
      {"derived field is not a key",
       "signedQuerySecretBytes = \"x\"\nsigned_query_secret_bytes = \"y\"\n",
       {"signedQuerySecretBytes", "signed_query_secret_bytes"},
       [](const TarvexConfig& c) { EXPECT_EQ(c.signedQuerySecretBytes, ""); }},
      {"known and unknown",
       "listen_address = \"a:1\"\nfoo = 1\n",
       {"foo"},
       [](const TarvexConfig& c) { EXPECT_EQ(c.ListenAddress, "a:1"); }},
      {"every key",
       "rrdtool_command = \"cmd\"\nrrdtool_timeout = \"1s\"\nrrdtool_pool_max_size = 3\n"
       "rrdtool_pool_attrition_delay = \"2s\"\nlist_rrds_command = \"ls\"\n"
       "list_rrds_timeout = \"3s\"\nshell_path = \"/bin/bash\"\nlisten_address = \":80\"\n"
       "basic_auth_htpasswd_file = \"pw\"\nsigned_query_secret = \"sec\"\n"
       "signed_query_secret_file = \"sf\"\n",
       {},
       [](const TarvexConfig& c) {
         // Values of the same type all differ, so comparing the whole record also catches a key
         // wired to the wrong member. signedQuerySecretBytes stays empty, because loading alone
         // does not set it.
         TarvexConfig w;
         w.RRDToolCommand = "cmd";
         w.RRDToolTimeout.ns = 1 * kS;
         w.RRDToolPoolMaxSize = 3;
         w.RRDToolPoolAttritionDelay.ns = 2 * kS;
         w.ListRRDsCommand = "ls";
         w.ListRRDsTimeout.ns = 3 * kS;
         w.Shell = "/bin/bash";
         w.ListenAddress = ":80";
         w.BasicAuthHtpasswdFile = "pw";
         w.SignedQuerySecret = "sec";
         w.SignedQuerySecretFile = "sf";
         EXPECT_EQ(c, w);
       }},
      // Letter case.
      {"mixed case key",
       "Listen_Address = \"h:1\"\n",
       {},
       [](const TarvexConfig& c) { EXPECT_EQ(c.ListenAddress, "h:1"); }},
      {"upper case key",
       "RRDTOOL_TIMEOUT = \"5s\"\n",
       {},
       [](const TarvexConfig& c) { EXPECT_EQ(c.RRDToolTimeout.ns, 5 * kS); }},
      {"exact spelling wins after a variant",
       "LISTEN_ADDRESS = \"a:1\"\nlisten_address = \"b:1\"\n",
       {},
       [](const TarvexConfig& c) { EXPECT_EQ(c.ListenAddress, "b:1"); }},
      {"exact spelling wins before a variant",
       "listen_address = \"b:1\"\nListen_Address = \"a:1\"\n",
       {},
       [](const TarvexConfig& c) { EXPECT_EQ(c.ListenAddress, "b:1"); }},
      {"last of the variants wins",
       "LISTEN_ADDRESS = \"a:1\"\nListen_Address = \"c:1\"\n",
       {},
       [](const TarvexConfig& c) { EXPECT_EQ(c.ListenAddress, "c:1"); }},
      // Durations and their coercions.
      {"duration zero string",
       "rrdtool_timeout = \"0s\"\n",
       {},
       [](const TarvexConfig& c) { EXPECT_EQ(c.RRDToolTimeout.ns, 0); }},
      {"duration integer zero",
       "rrdtool_timeout = 0\n",
       {},
       [](const TarvexConfig& c) { EXPECT_EQ(c.RRDToolTimeout.ns, 0); }},
      {"negative duration kept",
       "rrdtool_timeout = \"-5s\"\n",
       {},
       [](const TarvexConfig& c) { EXPECT_EQ(c.RRDToolTimeout.ns, -5 * kS); }},
      {"duration fields",
       "rrdtool_pool_attrition_delay = \"1h30m\"\nlist_rrds_timeout = \"1.5s\"\n",
       {},
       [](const TarvexConfig& c) {
         // 1h30m is 90 minutes, or 90 * 60 = 5400 seconds.
         EXPECT_EQ(c.RRDToolPoolAttritionDelay.ns, 5400 * kS);
         // 1.5s is 1,500,000,000 ns, a product that still fits a 32-bit int.
         EXPECT_EQ(c.ListRRDsTimeout.ns, 1500 * 1000 * 1000);
       }},
      {"pool size zero",
       "rrdtool_pool_max_size = 0\n",
       {},
       [](const TarvexConfig& c) { EXPECT_EQ(c.RRDToolPoolMaxSize, 0u); }},
      {"pool size largest",
       "rrdtool_pool_max_size = 9223372036854775807\n",
       {},
       [](const TarvexConfig& c) { EXPECT_EQ(c.RRDToolPoolMaxSize, 9223372036854775807u); }},
      {"text with escapes",
       "rrdtool_command = \"exec \\\"rrdtool\\\"\\t\"\n",
       {},
       [](const TarvexConfig& c) { EXPECT_EQ(c.RRDToolCommand, "exec \"rrdtool\"\t"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TarvexConfig cfg;
    auto got = loadText(c.toml, cfg);
    // Stops the whole test on a failed load, since *got below may be read only when there is a
    // value.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.unknown);
    // Calling an empty std::function would throw, hence the test for null.
    if (c.check) c.check(cfg);
  }
}

// Duration errors have a fixed text and are compared whole through `want`. Errors about syntax or
// the wrong kind of value are checked by `parts`, which leaves their remaining wording free.
struct ErrorCase {
  std::string name;
  std::string toml;
  std::string want;                // the whole message, when set
  std::vector<std::string> parts;  // else texts the message must hold
};

// Covers three sources of failure: the duration parser, a value of the wrong kind and TOML syntax.
// The coerced values show in the messages: the float 1.5 reaches the parser as "1.500000" and true
// as "true". A bad value also fails the load when an unknown key stands before it or when an exact
// spelling overrides its key.
TEST(LoadConfigFile, Errors) {
  const ErrorCase cases[] = {
      {"integer duration needs a unit",
       "rrdtool_timeout = 60\n",
       R"(time: missing unit in duration "60")",
       {}},
      {"float duration",
       "rrdtool_timeout = 1.5\n",
       R"(time: missing unit in duration "1.500000")",
       {}},
      {"float zero duration",
       "list_rrds_timeout = 0.0\n",
       R"(time: missing unit in duration "0.000000")",
       {}},
      {"negative float duration",
       "rrdtool_pool_attrition_delay = -2.25\n",
       R"(time: missing unit in duration "-2.250000")",
       {}},
      {"boolean duration", "rrdtool_timeout = true\n", R"(time: invalid duration "true")", {}},
      {"boolean false duration",
       "rrdtool_timeout = false\n",
       R"(time: invalid duration "false")",
       {}},
      {"unknown unit",
       "rrdtool_timeout = \"1 m\"\n",
       R"(time: unknown unit " m" in duration "1 m")",
       {}},
      {"variant key still checked",
       "listen_address = \"b:1\"\nLISTEN_ADDRESS = 1\n",
       "",
       {"LISTEN_ADDRESS", "line 2", "expected a string", "found an integer"}},
      {"error before unknown keys",
       "foo = 1\nrrdtool_timeout = \"x\"\n",
       R"(time: invalid duration "x")",
       {}},
      {"text as integer",
       "listen_address = 9191\n",
       "",
       {"\"listen_address\"", "line 1", "expected a string", "found an integer"}},
      {"text as array",
       "\n\nshell_path = [\"/bin/sh\"]\n",
       "",
       {"\"shell_path\"", "line 3", "expected a string", "found an array"}},
      {"text as table",
       "[rrdtool_command]\nx = 1\n",
       "",
       {"\"rrdtool_command\"", "expected a string", "found a table"}},
      {"duration as array",
       "rrdtool_timeout = [1]\n",
       "",
       {"\"rrdtool_timeout\"", "expected a duration string", "found an array"}},
      {"duration as date",
       "rrdtool_timeout = 2024-01-02\n",
       "",
       {"\"rrdtool_timeout\"", "expected a duration string", "found a date"}},
      {"pool size as string",
       "rrdtool_pool_max_size = \"8\"\n",
       "",
       {"\"rrdtool_pool_max_size\"", "expected an integer", "found a string"}},
      {"pool size as float",
       "rrdtool_pool_max_size = 8.0\n",
       "",
       {"\"rrdtool_pool_max_size\"", "expected an integer", "found a float"}},
      {"negative pool size",
       "rrdtool_pool_max_size = -1\n",
       "",
       {"\"rrdtool_pool_max_size\"", "expected a non-negative integer", "-1"}},
      {"syntax error", "listen_address = \"a:1\"\nb = = 2\n", "", {"line 2, column "}},
      {"unterminated string", "listen_address = \"a:1\n", "", {"line 1, column "}},
      {"duplicate key", "a = 1\n\n\na = 2\n", "", {"line 4, column ", "a"}},
      {"invalid utf-8", "a = \"\xff\"\n", "", {"line 1, column "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TarvexConfig cfg;
    // A marker to detect partial writes. Some cases hold a valid listen_address ahead of the
    // faulty line, such as "b:1" before LISTEN_ADDRESS = 1, and that value must not reach the
    // caller's record.
    cfg.ListenAddress = "keep";
    auto got = loadText(c.toml, cfg);
    ASSERT_FALSE(got.has_value());
    // An empty `want` means that the case relies on `parts` alone.
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().message, c.want);
    }
    for (const auto& p : c.parts) {
      EXPECT_NE(got.error().message.find(p), std::string::npos)
          << "\"" << p << "\" not in: " << got.error().message;
    }
    EXPECT_EQ(cfg.ListenAddress, "keep") << "a failed load must leave the record alone";
  }
}

// The two halves reach the two different prefixes of a read error, "open" and "read".
TEST(LoadConfigFile, UnreadableFile) {
  TarvexConfig cfg;
  TempDir dir;
  const std::string missing = dir.file("missing");
  auto got = LoadConfigFile(missing, cfg);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "open " + missing + ": No such file or directory");

  // A directory can be opened for reading, so the failure comes one step later, at the read.
  got = LoadConfigFile(dir.path(), cfg);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "read " + dir.path() + ": Is a directory");
}

// Checks both ways to the defaults: loading the default text, and filling an empty record.
TEST(DefaultConfig, LoadsBackToTheDefaults) {
  TarvexConfig cfg;
  auto got = loadText(std::string(defaultConfig), cfg);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // No unknown keys: each assignment in the text is spelled as a key that the loader knows.
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(cfg, defaults());
  // On a record that already holds the defaults PopulateMissing must change nothing. Both secret
  // settings are empty, so signedQuerySecretBytes stays empty too.
  ASSERT_TRUE(cfg.PopulateMissing().has_value());
  EXPECT_EQ(cfg, defaults());

  // The same values must come from PopulateMissing alone, which ties its constants to those in the
  // text.
  TarvexConfig none;
  ASSERT_TRUE(none.PopulateMissing().has_value());
  EXPECT_EQ(none, defaults());
}

// Guards the layout that a reader of the printed defaults sees: comment lines first, then the
// assignment they explain, with single empty lines between groups.
TEST(DefaultConfig, Shape) {
  const std::string text(defaultConfig);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  // Three line breaks in a row would be two empty lines, which the loop below would turn into an
  // empty group.
  EXPECT_EQ(text.find("\n\n\n"), std::string::npos);

  // Groups separated by one empty line: the header, then one group per
  // setting, the two secrets sharing one.
  std::vector<std::vector<std::string>> groups(1);
  // Splits by hand so that the last line, which has no line break, is handled like the others. For
  // "a\n\nb" the lines are "a", "" and "b", giving the groups {a} and {b}; start then becomes 5,
  // past the size of 4, and the loop ends.
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.empty()) {
      // An empty line is not stored; it opens the next group.
      groups.emplace_back();
    } else {
      groups.back().push_back(line);
    }
    start = end + 1;
  }
  // Expected assignments per group, in the order of the text. The first is empty because the
  // header consists of comments only.
  const std::vector<std::vector<std::string>> assignments = {
      {},
      {"listen_address = \"localhost:9191\""},
      {"basic_auth_htpasswd_file = \"\""},
      {"signed_query_secret = \"\"", "signed_query_secret_file = \"\""},
      {"rrdtool_command = \"exec rrdtool\""},
      {"rrdtool_timeout = \"60s\""},
      {"rrdtool_pool_max_size = 8"},
      {"rrdtool_pool_attrition_delay = \"5m\""},
      {"list_rrds_command = \"\""},
      {"list_rrds_timeout = \"60s\""},
      {"shell_path = \"/bin/sh\""},
  };
  // Has to stop the test on a mismatch, as assignments[g] is indexed with the group numbers below.
  ASSERT_EQ(groups.size(), assignments.size());
  EXPECT_EQ(groups[0].size(), 3u);
  for (size_t g = 0; g < groups.size(); ++g) {
    SCOPED_TRACE(g);
    std::vector<std::string> comments, rest;
    // line[0] exists, because empty lines were left out of the groups. Both lists keep the order
    // of the text.
    for (const auto& line : groups[g]) (line[0] == '#' ? comments : rest).push_back(line);
    EXPECT_FALSE(comments.empty());
    EXPECT_EQ(rest, assignments[g]);
    // Comments stand above the assignments.
    for (size_t i = 0; i < comments.size(); ++i) EXPECT_EQ(groups[g][i], comments[i]);
  }
}

// `setup` changes an empty record before PopulateMissing runs; `check` looks at the result.
struct PopulateCase {
  std::string name;
  std::function<void(TarvexConfig&)> setup;
  std::function<void(const TarvexConfig&)> check;
};

// Shows which values count as missing, and which source the effective secret comes from.
TEST(PopulateMissing, FillsDefaultsAndLoadsTheSecret) {
  TempDir dir;
  const std::string secret = dir.write("secret", "abc\n");
  const std::string emptySecret = dir.write("empty-secret", "");
  // The length is given because the literal contains a zero byte; built from the bare pointer, the
  // string would end after "a".
  const std::string binarySecret = dir.write("binary-secret", std::string("a\0b\xff", 4));
  // The lambdas that use a secret file capture its path by reference, which works because the
  // paths outlive this array. The password file in the last case does not have to exist:
  // PopulateMissing does not open it, and a non-empty setting is enough to end open access.
  const PopulateCase cases[] = {
      {"nothing set", [](TarvexConfig&) {},
       [](const TarvexConfig& c) {
         EXPECT_EQ(c, defaults());
         EXPECT_TRUE(c.AllowUnauthenticatedAccess());
       }},
      {"set values stay",
       [](TarvexConfig& c) {
         c.RRDToolCommand = "x";
         // A single nanosecond is enough to count as set, since only exactly zero is replaced.
         c.RRDToolTimeout.ns = 1;
         c.RRDToolPoolMaxSize = 2;
         c.RRDToolPoolAttritionDelay.ns = 3;
         c.ListRRDsTimeout.ns = 4;
         c.ListenAddress = ":1";
         c.Shell = "/bin/bash";
       },
       [](const TarvexConfig& c) {
         EXPECT_EQ(c.RRDToolCommand, "x");
         EXPECT_EQ(c.RRDToolTimeout.ns, 1);
         EXPECT_EQ(c.RRDToolPoolMaxSize, 2u);
         EXPECT_EQ(c.RRDToolPoolAttritionDelay.ns, 3);
         EXPECT_EQ(c.ListRRDsTimeout.ns, 4);
         EXPECT_EQ(c.ListenAddress, ":1");
         EXPECT_EQ(c.Shell, "/bin/bash");
       }},
      {"negative durations stay",
       [](TarvexConfig& c) {
         // Negative values must survive, so the test for a missing duration has to be == 0 and not
         // <= 0.
         c.RRDToolTimeout.ns = -5 * kS;
         c.RRDToolPoolAttritionDelay.ns = -1;
         c.ListRRDsTimeout.ns = -2;
       },
       [](const TarvexConfig& c) {
         EXPECT_EQ(c.RRDToolTimeout.ns, -5 * kS);
         EXPECT_EQ(c.RRDToolPoolAttritionDelay.ns, -1);
         EXPECT_EQ(c.ListRRDsTimeout.ns, -2);
       }},
      {"inline secret", [](TarvexConfig& c) { c.SignedQuerySecret = "s3"; },
       [](const TarvexConfig& c) {
         EXPECT_EQ(c.signedQuerySecretBytes, "s3");
         EXPECT_FALSE(c.AllowUnauthenticatedAccess());
       }},
      {"secret file keeps its line break",
       [&](TarvexConfig& c) { c.SignedQuerySecretFile = secret; },
       [](const TarvexConfig& c) { EXPECT_EQ(c.signedQuerySecretBytes, "abc\n"); }},
      {"secret file wins over inline",
       [&](TarvexConfig& c) {
         // Both sources are set, and the file's bytes must replace the inline text, not be joined
         // to it.
         c.SignedQuerySecret = "inline";
         c.SignedQuerySecretFile = secret;
       },
       [](const TarvexConfig& c) { EXPECT_EQ(c.signedQuerySecretBytes, "abc\n"); }},
      {"empty secret file means no secret",
       [&](TarvexConfig& c) {
         // An empty file still overrides the inline secret. The effective secret is then empty,
         // and with no password file access is open, which is the situation EmptySecretFileWarning
         // reports.
         c.SignedQuerySecret = "inline";
         c.SignedQuerySecretFile = emptySecret;
       },
       [](const TarvexConfig& c) {
         EXPECT_EQ(c.signedQuerySecretBytes, "");
         EXPECT_TRUE(c.AllowUnauthenticatedAccess());
       }},
      {"secret file bytes exactly",
       [&](TarvexConfig& c) { c.SignedQuerySecretFile = binarySecret; },
       [](const TarvexConfig& c) {
         // The zero byte and the byte 0xff, which is not valid UTF-8, must both come through
         // unchanged.
         EXPECT_EQ(c.signedQuerySecretBytes, std::string("a\0b\xff", 4));
       }},
      {"password file only", [](TarvexConfig& c) { c.BasicAuthHtpasswdFile = "/nonexistent"; },
       [](const TarvexConfig& c) { EXPECT_FALSE(c.AllowUnauthenticatedAccess()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TarvexConfig cfg;
    c.setup(cfg);
    auto r = cfg.PopulateMissing();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    c.check(cfg);
  }
}

// A configured secret file that cannot be read must be an error, both when opening fails and when
// reading fails.
TEST(PopulateMissing, UnreadableSecretFile) {
  TempDir dir;
  const std::string missing = dir.file("missing");
  const std::pair<std::string, std::string> cases[] = {
      {missing,
       "unable to load signed_query_secret_file: open " + missing + ": No such file or directory"},
      {dir.path(),
       "unable to load signed_query_secret_file: read " + dir.path() + ": Is a directory"},
  };
  for (const auto& [path, want] : cases) {
    TarvexConfig cfg;
    // The inline secret is set to show that it does not serve as a fallback: the call still has to
    // fail.
    cfg.SignedQuerySecret = "inline";
    cfg.SignedQuerySecretFile = path;
    auto r = cfg.PopulateMissing();
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().message, want);
  }
}

// The warning names the empty file and says what follows from it; every
// other set-up, a secret file that is missing included (start-up ends on it
// first), gives none.
TEST(EmptySecretFileWarning, OnlyForAConfiguredEmptyFile) {
  TempDir dir;
  const std::string empty = dir.write("empty-secret", "");
  const std::string secret = dir.write("secret", "abc");
  // One line break is content. Secret files are not trimmed, so this file gives a one-byte secret
  // and no warning.
  const std::string newline = dir.write("newline-secret", "\n");
  // The part common to all expected warnings; the cases without a password file add the clause
  // about open access.
  const std::string offOnly =
      "signed_query_secret_file " + empty + " is empty: signed queries are off";
  // A `want` of nullopt means that no warning may be given.
  struct Case {
    std::string name;
    std::function<void(TarvexConfig&)> setup;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"nothing set", [](TarvexConfig&) {}, std::nullopt},
      {"inline secret only", [](TarvexConfig& c) { c.SignedQuerySecret = "s3"; }, std::nullopt},
      {"password file only", [](TarvexConfig& c) { c.BasicAuthHtpasswdFile = "/nonexistent"; },
       std::nullopt},
      {"secret file with bytes", [&](TarvexConfig& c) { c.SignedQuerySecretFile = secret; },
       std::nullopt},
      {"secret file holding a line break",
       [&](TarvexConfig& c) { c.SignedQuerySecretFile = newline; }, std::nullopt},
      {"empty secret file, nothing else", [&](TarvexConfig& c) { c.SignedQuerySecretFile = empty; },
       offOnly + " and access is open to everyone"},
      {"empty secret file over an inline secret",
       [&](TarvexConfig& c) {
         // The inline secret does not help here, because the empty file has replaced it, so the
         // warning still speaks of open access.
         c.SignedQuerySecret = "inline";
         c.SignedQuerySecretFile = empty;
       },
       offOnly + " and access is open to everyone"},
      {"empty secret file with a password file",
       [&](TarvexConfig& c) {
         // With a password file set, unauthenticated access stays off, so the warning must end
         // after "signed queries are off".
         c.SignedQuerySecretFile = empty;
         c.BasicAuthHtpasswdFile = "/etc/tarvex/htpasswd";
       },
       offOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TarvexConfig cfg;
    c.setup(cfg);
    // Must come before the warning is asked for: until then signedQuerySecretBytes is empty, and
    // the file with bytes would be reported as empty too.
    ASSERT_TRUE(cfg.PopulateMissing().has_value());
    // Compares optionals, so a missing warning and an unexpected one both fail, as does any
    // difference in the text.
    EXPECT_EQ(EmptySecretFileWarning(cfg), c.want);
  }
}

// A line break in the path must not be able to split the warning into two lines.
TEST(EmptySecretFileWarning, EscapesControlBytesOfThePath) {
  TempDir dir;
  // The file name itself contains the line break, byte 0x0a.
  const std::string empty = dir.write("a\nb", "");
  TarvexConfig cfg;
  cfg.SignedQuerySecretFile = empty;
  // Leaves out the clause about open access, so the expected text ends soon after the path.
  cfg.BasicAuthHtpasswdFile = "/etc/tarvex/htpasswd";
  ASSERT_TRUE(cfg.PopulateMissing().has_value());
  // The line break appears as the four characters \x0a, and the b after them belongs to the file
  // name.
  EXPECT_EQ(EmptySecretFileWarning(cfg),
            "signed_query_secret_file " + dir.path() + "/a\\x0ab is empty: signed queries are off");
}

}  // namespace
}  // namespace tarvex
