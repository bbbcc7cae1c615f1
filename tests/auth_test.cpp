// End-to-end tests of access control: the authorization decision table over
// real HTTP for every combination of signing secret and password file (the
// password file written by the real htpasswd tool), POST bodies as signed
// bytes, the password file's start-up failures, and the -sign-query mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "harness/harness.hpp"

namespace tarvex::e2e {
namespace {

// Pasted between quotes into the TOML configuration without escaping, so it must hold no quote or
// backslash. The log is searched for it too, so it must not be a phrase the server would log
// anyway.
const std::string kSecret = "e2e signing secret";
const std::string kDefaultType = "text/plain; charset=utf-8";
const std::string kPing = "/api/v1/ping";
const std::string kXport = "/api/v1/xport";
// A whole header line, name included, as the request helper takes its headers in that form.
const std::string kForm = "Content-Type: application/x-www-form-urlencoded";

// The columns of the decision table: what the server is configured with.
enum Access { kOpen, kEmptySecretFile, kSecretOnly, kPasswordsOnly, kBoth, kAccessCount };
// Indexed by Access, so the names must keep the order of the enumerators.
const char* const kAccessNames[] = {"open", "empty secret file", "secret only",
                                    "password file only", "secret and password file"};

// One user per hash scheme of the htpasswd tool, and their passwords.
const std::vector<std::tuple<std::string, std::string, HtpasswdScheme>> kUsers = {
    {"bcrypt", "bcrypt pass", HtpasswdScheme::bcrypt},
    {"md5", "md5:pass", HtpasswdScheme::md5},
    {"sha1", "sha1 pass", HtpasswdScheme::sha1},
    {"sha256", "sha256 pass", HtpasswdScheme::sha256},
    {"sha512", "sha512 pass", HtpasswdScheme::sha512},
    {"plain", "plain pass", HtpasswdScheme::plain},
};

// Five servers, one per column, sharing one password file.
class AccessServers : public ::testing::Test {
 protected:
  // Runs once for the whole suite: the servers are costly to start and the tests only send them
  // requests. The password file has to be complete before the loop at the end starts the servers
  // that load it.
  static void SetUpTestSuite() {
    // The vector gets its full size here and never grows, so the reference to its first element
    // below stays valid.
    dirs_ = new std::vector<TempDir>(kAccessCount);
    servers_ = new std::vector<ServerProcess*>();
    const TempDir& shared = (*dirs_)[0];
    const std::string passwords = shared.file("htpasswd");
    for (const auto& [user, password, scheme] : kUsers) {
      addHtpasswdUser(passwords, user, password, scheme);
    }
    // An entry whose explicit round count is far too large to compute: a
    // login attempt for it must be answered at once.
    std::string text = readFile(passwords);
    // The digest part has the 86 characters of a SHA-512 crypt hash, so the entry has the right
    // shape and the round count is what sets it apart.
    text += "slow:$6$rounds=999999999$abcdefgh$" + std::string(86, 'a') + "\n";
    writeFile(passwords, text);
    const std::string emptySecret = shared.write("empty-secret", "");
    const std::string pw = "basic_auth_htpasswd_file = \"" + passwords + "\"\n";
    const std::string secret = "signed_query_secret = \"" + kSecret + "\"\n";
    // The entries follow the order of Access. Each setting ends with a newline, which lets the
    // last entry join the secret and the password file by plain concatenation.
    const std::string configs[kAccessCount] = {
        "", "signed_query_secret_file = \"" + emptySecret + "\"\n", secret, pw, secret + pw,
    };
    // Each server gets a directory of its own, though several configurations name files in the
    // first one.
    for (int a = 0; a < kAccessCount; ++a) {
      servers_->push_back(new ServerProcess((*dirs_)[a], configs[a]));
    }
  }
  static void TearDownTestSuite() {
    // The servers go before the directories they were started with, which also hold the files
    // their configurations name.
    for (ServerProcess* s : *servers_) delete s;
    delete servers_;
    delete dirs_;
  }
  static ServerProcess& server(int a) { return *(*servers_)[a]; }

  // Static because the suite's set-up and tear-down are static, while each test runs in a fixture
  // object of its own.
  static std::vector<TempDir>* dirs_;
  static std::vector<ServerProcess*>* servers_;
};

std::vector<TempDir>* AccessServers::dirs_ = nullptr;
std::vector<ServerProcess*>* AccessServers::servers_ = nullptr;

// One request and its expected outcome under each configuration, written as
// five letters in column order: A admitted, E "request has expired",
// S "signature failure", U "unauthorized" with the challenge, F "forbidden".
struct Row {
  std::string name;
  std::string method;
  std::string target;
  std::vector<std::string> headers;
  std::string body;
  // One letter per Access value. "AAFUU" means admitted by the first two servers, forbidden with
  // only a secret, and challenged wherever a password file is configured.
  std::string outcomes;
  // The defaults are the ping answer. A row for another endpoint replaces both, because A means
  // only that authorization let the request through: the export row expects 400 from the endpoint
  // itself.
  int admittedStatus = 200;
  std::string admittedBody = "\"pong\"";
};

// An hour ahead leaves the slowest run enough time before the value expires.
std::string future() { return std::to_string(std::time(nullptr) + 3600); }

// Sends every row to all five servers and compares the answer with that server's letter, then
// searches the logs those requests produced.
TEST_F(AccessServers, DecisionTable) {
  for (int a = 0; a < kAccessCount; ++a) {
    ASSERT_TRUE(server(a).started()) << kAccessNames[a] << ": " << server(a).startFailure();
  }
  const std::string auth = "Authorization: " + basicAuthorization("bcrypt", "bcrypt pass");
  const std::string signedPing = signQuery(kSecret, kPing, "a=1");
  const std::string signedX = signQuery(kSecret, kPing, "a=1&x=" + future());
  std::string alteredX = signedX;
  // Overwrites the first digit of the timestamp with 9, which moves the expiry further into the
  // future. The request therefore passes the expiry check and can fail only on its signature.
  alteredX.replace(alteredX.find("x=") + 2, 1, "9");
  // Expired but correctly signed for kSecret. Its row expects E even from servers that answer S to
  // other queries signed this way, so it shows that expiry is checked before the signature.
  const std::string signedPast = signQuery(kSecret, kPing, "x=1&a=1");
  const std::string emptyKey = signQuery("", kPing, "a=1");
  const std::string otherKey = signQuery("other", kPing, "a=1");

  // Together the rows fix the order of the checks: a past x refuses first, then a signature that
  // is present must be right, and only without one do credentials count. Good credentials thus
  // give "AAFAA", but adding a signature gives "SSASA", where the server with only a password file
  // refuses a login it would otherwise accept. The doubled slash rows show that a signature covers
  // the normalised path. In the export row the later x=2 is in the past yet does not expire the
  // request, so the first x decides.
  std::vector<Row> rows = {
      {"plain request", "GET", kPing, {}, "", "AAFUU"},
      {"x in the future", "GET", kPing + "?x=" + future(), {}, "", "AAFUU"},
      {"x in the past", "GET", kPing + "?x=1", {}, "", "EEEEE"},
      {"x not a number", "GET", kPing + "?x=tomorrow", {}, "", "EEEEE"},
      {"empty x", "GET", kPing + "?x=", {}, "", "EEEEE"},
      {"signed", "GET", kPing + "?" + signedPing, {}, "", "SSASA"},
      {"signed with a future x", "GET", kPing + "?" + signedX, {}, "", "SSASA"},
      {"signed with a past x", "GET", kPing + "?" + signedPast, {}, "", "EEEEE"},
      {"x changed after signing", "GET", kPing + "?" + alteredX, {}, "", "SSSSS"},
      {"signature not last", "GET", kPing + "?" + signedPing + "&b=2", {}, "", "SSSSS"},
      {"signed under another key", "GET", kPing + "?" + otherKey, {}, "", "SSSSS"},
      {"signed under the empty key", "GET", kPing + "?" + emptyKey, {}, "", "AASUS"},
      {"empty s", "GET", kPing + "?a=1&s=", {}, "", "SSSSS"},
      {"signed for the path as routed", "GET", "/api/v1//ping?" + signedPing, {}, "", "SSASA"},
      {"signed for the raw path",
       "GET",
       "/api/v1//ping?" + signQuery(kSecret, "/api/v1//ping", "a=1"),
       {},
       "",
       "SSSSS"},
      {"good credentials", "GET", kPing, {auth}, "", "AAFAA"},
      {"wrong password",
       "GET",
       kPing,
       {"Authorization: " + basicAuthorization("bcrypt", "bcrypt pasS")},
       "",
       "AAFUU"},
      {"unknown user",
       "GET",
       kPing,
       {"Authorization: " + basicAuthorization("nobody", "x")},
       "",
       "AAFUU"},
      {"lower-case scheme word",
       "GET",
       kPing,
       {"Authorization: basic " + base64("bcrypt:bcrypt pass")},
       "",
       "AAFUU"},
      {"credentials without ':'",
       "GET",
       kPing,
       {"Authorization: Basic " + base64("bcrypt")},
       "",
       "AAFUU"},
      {"undecodable credentials", "GET", kPing, {"Authorization: Basic %%%%"}, "", "AAFUU"},
      {"huge round count",
       "GET",
       kPing,
       {"Authorization: " + basicAuthorization("slow", "pw")},
       "",
       "AAFUU"},
      {"credentials and a bad signature", "GET", kPing + "?" + otherKey, {auth}, "", "SSSSS"},
      {"credentials and a past x", "GET", kPing + "?x=5", {auth}, "", "EEEEE"},
      {"credentials and a signature", "GET", kPing + "?" + signedPing, {auth}, "", "SSASA"},
      // POST: the form body holds x and s and is what the signature covers.
      {"POST signed body", "POST", kPing, {kForm}, signedX, "SSASA"},
      {"POST signed query, plain body", "POST", kPing + "?" + signedPing, {kForm}, "a=1", "AAFUU"},
      {"POST past x in the body", "POST", kPing + "?x=" + future(), {kForm}, "x=1", "EEEEE"},
      {"POST signed body, not a form",
       "POST",
       kPing,
       {"Content-Type: application/json"},
       signedPing,
       "AAFUU"},
      // Routing sees no x and no s: the export answers that its xport
      // parameter is missing, not that x or s is unknown.
      {"x and s removed before routing",
       "GET",
       kXport + "?" + signQuery(kSecret, kXport, "x=" + future() + "&x=2&s=3"),
       {},
       "",
       "SSASA",
       400,
       "empty xport specification"},
  };
  // Adds a row per hash scheme. The password "md5:pass" also checks that credentials are split at
  // their first colon: "md5:md5:pass" has to yield the user "md5".
  for (const auto& [user, password, scheme] : kUsers) {
    rows.push_back({"credentials of " + user,
                    "GET",
                    kPing,
                    {"Authorization: " + basicAuthorization(user, password)},
                    "",
                    "AAFAA"});
  }

  for (const Row& row : rows) {
    // Guards the indexing below; a row with a letter too few would otherwise read past its
    // expectations.
    ASSERT_EQ(row.outcomes.size(), static_cast<size_t>(kAccessCount)) << row.name;
    for (int a = 0; a < kAccessCount; ++a) {
      SCOPED_TRACE(row.name + " / " + kAccessNames[a]);
      HttpResponse r = server(a).request(row.method, row.target, row.headers, row.body);
      // Stops the test when there is no usable answer, since the checks that follow would only add
      // noise.
      ASSERT_NE(r.status, 0);
      // Expected on refusals as well, because the pipeline sets the cross-origin headers before it
      // authorizes. A browser script could not read the refusal otherwise.
      EXPECT_EQ(r.header("Access-Control-Allow-Origin").value_or(""), "*");
      char outcome = row.outcomes[static_cast<size_t>(a)];
      if (outcome == 'A') {
        EXPECT_EQ(r.status, row.admittedStatus) << r.raw;
        EXPECT_EQ(r.body, row.admittedBody);
        // An admitted request must carry no challenge, even on servers that would send one to a
        // caller without credentials.
        EXPECT_EQ(r.headerCount("WWW-Authenticate"), 0u);
        continue;
      }
      // A letter missing from this map makes at() throw, so a typing error in a row fails the test
      // instead of passing unnoticed.
      const std::map<char, std::pair<int, std::string>> refusals = {
          {'E', {401, "request has expired"}},
          {'S', {401, "signature failure"}},
          {'U', {401, "unauthorized"}},
          {'F', {403, "forbidden"}},
      };
      EXPECT_EQ(r.status, refusals.at(outcome).first) << r.raw;
      EXPECT_EQ(r.body, refusals.at(outcome).second);
      EXPECT_EQ(r.header("Content-Type").value_or(""), kDefaultType);
      // Only U asks for a login. Expiry, a bad signature and "forbidden" must not, or a browser
      // would prompt for a password that cannot help.
      if (outcome == 'U') {
        EXPECT_EQ(r.headerCount("WWW-Authenticate"), 1u);
        EXPECT_EQ(r.header("WWW-Authenticate").value_or(""), "Basic");
      } else {
        EXPECT_EQ(r.headerCount("WWW-Authenticate"), 0u);
      }
    }
  }

  // Nothing secret reaches the log: not the key, no password, no credentials.
  for (int a = 0; a < kAccessCount; ++a) {
    // Read after all the rows have run, so it covers accepted and refused logins alike.
    std::string log = server(a).log();
    EXPECT_EQ(log.find(kSecret), std::string::npos) << kAccessNames[a];
    // The encoded form is searched for separately, as base64 hides the password from the plain
    // search below.
    EXPECT_EQ(log.find(base64("bcrypt:bcrypt pass")), std::string::npos);
    for (const auto& [user, password, scheme] : kUsers) {
      EXPECT_EQ(log.find(password), std::string::npos) << kAccessNames[a] << " " << user;
    }
  }
}

TEST_F(AccessServers, RefusalsAreLoggedWithTheirStatus) {
  ServerProcess& s = server(kBoth);
  ASSERT_TRUE(s.started()) << s.startFailure();
  HttpResponse r = s.get(kPing + "?x=1");
  EXPECT_EQ(r.status, 401);
  // The trailing space ends the status field. The path is followed directly by the status, so the
  // query string is not part of what is logged as path.
  auto line = s.waitForLogLine("method=GET path=/api/v1/ping status=401 ");
  EXPECT_TRUE(line.has_value()) << s.log();
  // OPTIONS is answered before authorization.
  HttpResponse o = s.request("OPTIONS", kPing + "?x=1");
  // The same past x earned a 401 above, so a 200 here shows that the expiry check did not run.
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(o.body, "");
}

// An expiry is compared with the precise wall clock: a signed query whose
// second has just passed is refused from the very start of the next second,
// also in the milliseconds before a coarse clock would name it. Each round
// waits (bounded) until this side's precise clock enters the next second and
// sends at once on a connection already served.
TEST_F(AccessServers, AnExpiryJustPassedIsRefusedAtTheStartOfTheNextSecond) {
  ServerProcess& s = server(kSecretOnly);
  ASSERT_TRUE(s.started()) << s.startFailure();
  using std::chrono::system_clock;
  auto second = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch())
        .count();
  };
  RawConnection c = s.connect();
  ASSERT_TRUE(c.ok()) << c.error();
  for (int round = 0; round < 3; ++round) {
    const std::string expiry = std::to_string(second());
    const std::string target = kPing + "?" + signQuery(kSecret, kPing, "x=" + expiry);
    Exchange warm =
        c.exchange(buildRequest("GET", kPing + "?" + signQuery(kSecret, kPing, "a=1")), 1);
    ASSERT_EQ(warm.responses.size(), 1u) << warm.describe();
    ASSERT_EQ(warm.responses[0].status, 200) << warm.responses[0].body;
    const std::string request = buildRequest("GET", target);
    const auto bound = std::chrono::steady_clock::now() + 3s;
    while (std::to_string(second()) == expiry) {
      ASSERT_LT(std::chrono::steady_clock::now(), bound) << "the clock did not move on";
    }
    Exchange ex = c.exchange(request, 1);
    ASSERT_EQ(ex.responses.size(), 1u) << ex.describe();
    EXPECT_EQ(ex.responses[0].status, 401) << "round " << round << ": " << ex.responses[0].body;
    EXPECT_EQ(ex.responses[0].body, "request has expired");
  }
}

// Start-up with a password file that cannot be loaded.
TEST(PasswordFileStartUp, FailuresEndStartUp) {
  TempDir dir;
  // The overlong line has 65536 characters before its newline. It follows a valid entry, so the
  // case also shows that one such line fails the whole file.
  const std::string tooLong = dir.write("long", "u:pw\n" + std::string(65536, 'x') + "\n");
  // "u:" and 65533 characters make a line of 65535, one fewer than the line that is refused, so
  // the two files pin the limit from both sides.
  const std::string justFits = dir.write("fits", "u:" + std::string(65533, 'x') + "\n");
  struct Case {
    std::string file;
    std::string message;  // empty: the server starts
  };
  // A missing file fails when it is opened, but a directory can be opened and fails at the first
  // read, hence "open" in one message and "read" in the other.
  const std::vector<Case> cases = {
      {dir.file("missing"), "error loading basic auth passwords: open " + dir.file("missing") +
                                ": No such file or directory"},
      {dir.path(), "error loading basic auth passwords: Error scanning htpasswd file: read " +
                       dir.path() + ": Is a directory"},
      {tooLong, "error loading basic auth passwords: Error scanning htpasswd file: token too long"},
      {justFits, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // A fresh directory for each server keeps its files apart from the password files under test.
    TempDir run;
    ServerProcess s(run, "basic_auth_htpasswd_file = \"" + c.file + "\"\n");
    if (c.message.empty()) {
      EXPECT_TRUE(s.started()) << s.startFailure();
      continue;
    }
    EXPECT_FALSE(s.started());
    // The process has to end by itself within the limit; failing to start while lingering would
    // not be enough.
    EXPECT_TRUE(s.waitExit(10s));
    EXPECT_EQ(s.exitStatus(), 1);
    std::vector<std::string> lines = s.logLines();
    ASSERT_FALSE(lines.empty());
    // Only the end is compared, since a log line has other text before its message.
    EXPECT_TRUE(lines.back().ends_with(" " + c.message)) << lines.back();
    // Shows that the password file is loaded before the server begins to listen.
    EXPECT_EQ(s.log().find("listening on"), std::string::npos);
  }
}

// A wrong user name costs what a wrong password costs, so a login's time
// does not tell which users exist: with bcrypt at cost 10 (about 75 ms per
// check) both answers take about as long. The requests alternate and the
// medians are compared with a wide margin, so other load on the machine
// slows both alike; an unknown user checked against nothing answers within
// a millisecond.
TEST(LoginTiming, UnknownUserTakesAsLongAsAWrongPassword) {
  TempDir dir;
  RunOptions o;
  o.searchPath = true;
  RunResult line = runProgram({"htpasswd", "-nbB", "-C", "10", "alice", "right"}, o);
  ASSERT_EQ(line.exitStatus, 0) << line.describe();
  // With -n the tool prints the entry instead of editing a file, so its output serves as the
  // password file.
  const std::string file = dir.write("htpasswd", line.out);
  ServerProcess s(dir, "basic_auth_htpasswd_file = \"" + file + "\"\n");
  ASSERT_TRUE(s.started()) << s.startFailure();

  // Times the whole exchange as a client sees it. It also requires the same status, challenge and
  // body for both users, as a difference there would reveal what the timing is meant to hide.
  auto timed = [&](std::string_view user, std::string_view password) {
    auto start = std::chrono::steady_clock::now();
    HttpResponse r =
        s.request("GET", kPing, {"Authorization: " + basicAuthorization(user, password)});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 401) << user;
    EXPECT_EQ(r.header("WWW-Authenticate").value_or(""), "Basic") << user;
    EXPECT_EQ(r.body, "unauthorized") << user;
    return took;
  };
  // Proves that the entry loaded and its password works, so the 401 answers timed below come from
  // the credentials sent and not from an unusable file.
  EXPECT_EQ(
      s.request("GET", kPing, {"Authorization: " + basicAuthorization("alice", "right")}).status,
      200);
  std::vector<std::chrono::steady_clock::duration> known, unknown;
  for (int i = 0; i < 7; ++i) {
    known.push_back(timed("alice", "wrong"));
    unknown.push_back(timed("mallory", "wrong"));
  }
  std::sort(known.begin(), known.end());
  std::sort(unknown.begin(), unknown.end());
  // With seven sorted samples, index 3 has three on either side and is the median, so a few slow
  // requests do not shift it.
  auto k = std::chrono::duration_cast<std::chrono::microseconds>(known[3]).count();
  auto u = std::chrono::duration_cast<std::chrono::microseconds>(unknown[3]).count();
  // Only a fast answer for the unknown user fails. If a wrong password takes 75000 µs, the unknown
  // user must take more than 18750 µs.
  EXPECT_GT(u, k / 4) << "median wrong password " << k << " µs, unknown user " << u << " µs";
}

// Runs the server's own binary with the given arguments and collects its exit status and both
// output streams.
RunResult signMode(const std::vector<std::string>& args) {
  std::vector<std::string> argv{serverBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv);
}

TEST(SignMode, OutputsAndStatuses) {
  TempDir dir;
  const std::string withSecret = dir.write("secret.toml", "signed_query_secret = \"k1\"\n");
  // The trailing newline is deliberate: the case using this file expects it to be part of the key,
  // so the file's bytes count unstripped.
  const std::string secretFile = dir.write("secret.bin", "file key\n");
  // The signing mode neither loads the password file nor starts serving.
  const std::string withFile = dir.write("file.toml", "signed_query_secret_file = \"" + secretFile +
                                                          "\"\nbasic_auth_htpasswd_file = \"" +
                                                          dir.file("missing") + "\"\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // The target is split at its first '?', so "/p?a=1?b" signs the query "a=1?b" for the path "/p".
  // An empty query and a trailing '&' are signed as they stand, and a target without '?' is an
  // error with nothing on standard output.
  const std::vector<Case> cases = {
      {{"-sign-query", "/p?a=1?b"}, 0, "/p?" + signQuery("", "/p", "a=1?b"), ""},
      {{"-sign-query", "/api/v1/xport?"},
       0,
       "/api/v1/xport?" + signQuery("", "/api/v1/xport", ""),
       ""},
      {{"-sign-query", "/api/v1/ping"}, 1, "", "can only sign queries containing '?'"},
      {{"-config", withSecret, "-sign-query", "/api/v1/ping?a=1&"},
       0,
       "/api/v1/ping?" + signQuery("k1", "/api/v1/ping", "a=1&"),
       ""},
      {{"-config", withFile, "-sign-query", "/x?y"},
       0,
       "/x?" + signQuery("file key\n", "/x", "y"),
       ""},
  };
  for (const auto& c : cases) {
    RunResult r = signMode(c.args);
    SCOPED_TRACE(r.describe());
    EXPECT_EQ(r.exitStatus, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(SignMode, ItsOutputIsAdmittedByTheServer) {
  TempDir dir;
  ServerProcess s(dir, "signed_query_secret = \"round trip\"\n");
  ASSERT_TRUE(s.started()) << s.startFailure();
  // Reads the running server's own configuration file, so both sides use the same key. The future
  // x shows that an expiring query survives the round trip too.
  RunResult r = signMode({"-config", s.configPath(), "-sign-query", kPing + "?x=" + future()});
  ASSERT_EQ(r.exitStatus, 0) << r.describe();
  // The output is used unchanged as the request target, so it has to be a complete path and query.
  HttpResponse ok = s.get(r.out);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "\"pong\"");
  // Without the signature the same path is forbidden, so it was the signature that admitted the
  // request above.
  EXPECT_EQ(s.get(kPing).status, 403);
}

}  // namespace
}  // namespace tarvex::e2e
