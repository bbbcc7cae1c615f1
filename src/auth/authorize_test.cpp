/*
 * Runs the authorization step on hand-built requests and checks the decision together with what is
 * left in the response and the parameters. A table pairs each access configuration with a raw
 * query or POST body and an optional Authorization header, and judges each row at one fixed time.
 * Two smaller tests cover headers set before a refusal and which requests hand work to a worker.
 * The policies only refer to the shared key and password table, so both have static lifetime.
 */
#include "auth/authorize.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/urlcode.hpp"
#include "querysign/querysign.hpp"
#include "support/base64.hpp"
#include "support/counting_loop.hpp"

namespace tarvex::auth {
namespace {

// The cases sit on both sides of this time: an expiry of 1700000000 equals it and still passes,
// because only a smaller value is refused, while 1699999999 is expired.
constexpr int64_t kNow = 1700000000;
constexpr std::string_view kPath = "/api/v1/xport";
const std::string kKey = "sekrit";

using testsupport::base64;

// Runs the authorization step to its end (it waits for nothing but its
// workers, which finish at once here).
bool Authorize(const AuthPolicy& policy, const Request& req, Response& resp, Params& params,
               std::string_view signedBytes, int64_t now, int* offloaded = nullptr) {
  testsupport::CountingLoop loop;
  // The name of this helper hides the function under test from ordinary lookup. The call finds the
  // coroutine through the namespace of its AuthPolicy argument, and the last argument, a loop
  // instead of an int pointer, selects it over the helper.
  bool admitted = loop.run(Authorize(policy, req, resp, params, signedBytes, now, loop));
  if (offloaded != nullptr) *offloaded = loop.offloaded;
  return admitted;
}

std::string basic(std::string_view userColonPassword) {
  return "Basic " + base64(userColonPassword);
}

// The result is the query with its signature appended, ready to serve as the raw query or body;
// some cases cut it short or add to it to break the signature.
std::string sign(std::string_view query, std::string_view key = kKey,
                 std::string_view path = kPath) {
  return querysign::SignQuery(key, path, query);
}

// Built on first use and kept for the whole run, since policies hold its address. No entry has a
// scheme prefix, so passwords are compared as plain text. addLine splits at the first colon:
// "carol:a:b" gives user carol with password a:b, and ":nameless" gives an empty user name.
const PasswordTable& table() {
  static const PasswordTable t = [] {
    PasswordTable p;
    p.addLine("alice:wonder");
    p.addLine("carol:a:b");
    p.addLine(":nameless");
    return p;
  }();
  return t;
}

enum class Config { open, secretOnly, passwordsOnly, both, emptySecretPasswords };

AuthPolicy policyFor(Config c) {
  switch (c) {
    case Config::open: return {.secret = "", .passwords = nullptr, .allowUnauthenticated = true};
    case Config::secretOnly:
      return {.secret = kKey, .passwords = nullptr, .allowUnauthenticated = false};
    case Config::passwordsOnly:
    case Config::emptySecretPasswords:
      return {.secret = "", .passwords = &table(), .allowUnauthenticated = false};
    case Config::both:
      return {.secret = kKey, .passwords = &table(), .allowUnauthenticated = false};
  }
  // Reached only by a value outside the enum. The value-initialised policy has no secret, no table
  // and no open access, so it refuses every request.
  return {};
}

// Not an HTTP status: a marker that selects the admit checks, in which the response status must
// itself still be 0.
constexpr int kAdmit = 0;
const std::string kExpired = "request has expired";
const std::string kSigFail = "signature failure";
const std::string kUnauthorized = "unauthorized";
const std::string kForbidden = "forbidden";

struct DecisionCase {
  std::string name;
  Config config;
  std::string query;                         // GET: the raw query; POST: the raw body
  std::optional<std::string> authorization;  // the Authorization header, if any
  int status;                                // kAdmit or the refusal's status
  std::string body;                          // the refusal's body
  Params remaining = {};                     // what routing sees when admitted
  std::string method = "GET";
  std::string path = std::string(kPath);
};

TEST(Authorize, DecisionTable) {
  const std::string signedX = sign("a=1&x=1800000000");
  std::string tamperedX = signedX;
  // Both numbers have 10 digits and lie in the future, so the row passes the expiry check and is
  // refused only because the signature does not cover the changed bytes.
  tamperedX.replace(tamperedX.find("1800000000"), 10, "1900000000");
  // Correctly signed but one second past its expiry: expiry is checked first, and a good signature
  // does not rescue the request.
  const std::string signedPast = sign("a=1&x=1699999999");
  std::string upperSig = sign("a=1");
  // The signature's hex digits are the last 64 characters. Subtracting 32 turns 'a' (97) into 'A'
  // (65); the parameter name before them stays as it is.
  for (size_t i = upperSig.size() - 64; i < upperSig.size(); ++i) {
    if (upperSig[i] >= 'a' && upperSig[i] <= 'f') upperSig[i] = static_cast<char>(upperSig[i] - 32);
  }
  const Params a1 = {{"a", "1"}};
  const std::string alice = basic("alice:wonder");

  // Queries are written raw and decoded first: "%2B" becomes a plus sign, which parseInt64
  // accepts, while a bare "+" becomes a space, so "x=1800000000+" is refused. Once expiry passes,
  // a present "s" is checked under every configuration, and a failure ends the decision before
  // credentials are read. With nothing valid supplied, the refusal is 401 if there is a password
  // table and 403 with only a secret. Two spaces after "Basic" leave a leading space in the base64
  // text, 17 characters for alice:wonder, which is no whole number of groups.
  const std::vector<DecisionCase> cases = {
      // No access control.
      {"open: plain request", Config::open, "a=1", {}, kAdmit, "", a1},
      {"open: no parameters", Config::open, "", {}, kAdmit, "", {}},
      {"open: x now passes", Config::open, "a=1&x=1700000000", {}, kAdmit, "", a1},
      {"open: x future passes", Config::open, "x=1800000000&a=1", {}, kAdmit, "", a1},
      {"open: x now-1 expired", Config::open, "a=1&x=1699999999", {}, 401, kExpired},
      {"open: x with + sign", Config::open, "x=%2B1700000000", {}, kAdmit, "", {}},
      {"open: x negative", Config::open, "x=-1", {}, 401, kExpired},
      {"open: x with two signs", Config::open, "x=%2B-1800000000", {}, 401, kExpired},
      {"open: x sign alone", Config::open, "x=-", {}, 401, kExpired},
      {"open: x not a number", Config::open, "x=soon", {}, 401, kExpired},
      {"open: x with a space", Config::open, "x=1800000000+", {}, 401, kExpired},
      {"open: x hex", Config::open, "x=0x7fffffff", {}, 401, kExpired},
      {"open: x beyond int64", Config::open, "x=99999999999999999999", {}, 401, kExpired},
      {"open: x max int64", Config::open, "x=9223372036854775807", {}, kAdmit, "", {}},
      {"open: empty x is refused", Config::open, "x=&a=1", {}, 401, kExpired},
      {"open: bare x is refused", Config::open, "a=1&x", {}, 401, kExpired},
      {"open: first x decides, all removed",
       Config::open,
       "x=1800000000&a=1&x=1",
       {},
       kAdmit,
       "",
       a1},
      {"open: first x expired", Config::open, "x=1&x=1800000000", {}, 401, kExpired},
      {"open: bad signature", Config::open, "a=1&s=00", {}, 401, kSigFail},
      {"open: empty s starts the check", Config::open, "a=1&s=", {}, 401, kSigFail},
      {"open: bare s starts the check", Config::open, "a=1&s", {}, 401, kSigFail},
      {"open: empty-key signature admits", Config::open, sign("a=1", ""), {}, kAdmit, "", a1},
      {"open: credentials ignored", Config::open, "a=1", basic("alice:wrong"), kAdmit, "", a1},

      // Only a signing secret.
      {"secret: unsigned", Config::secretOnly, "a=1", {}, 403, kForbidden},
      {"secret: unsigned with good x", Config::secretOnly, "x=1800000000", {}, 403, kForbidden},
      {"secret: unsigned with credentials", Config::secretOnly, "a=1", alice, 403, kForbidden},
      {"secret: signed", Config::secretOnly, sign("a=1"), {}, kAdmit, "", a1},
      {"secret: signed, empty query", Config::secretOnly, sign(""), {}, kAdmit, "", {}},
      {"secret: signed upper-case digits", Config::secretOnly, upperSig, {}, kAdmit, "", a1},
      {"secret: signed with x", Config::secretOnly, signedX, {}, kAdmit, "", a1},
      {"secret: signed, x past", Config::secretOnly, signedPast, {}, 401, kExpired},
      {"secret: x changed after signing", Config::secretOnly, tamperedX, {}, 401, kSigFail},
      {"secret: another key", Config::secretOnly, sign("a=1", "other"), {}, 401, kSigFail},
      {"secret: empty key", Config::secretOnly, sign("a=1", ""), {}, 401, kSigFail},
      {"secret: s not last", Config::secretOnly, sign("a=1") + "&b=2", {}, 401, kSigFail},
      {"secret: other path",
       Config::secretOnly,
       sign("a=1"),
       {},
       401,
       kSigFail,
       {},
       "GET",
       "/api/v1/graph"},
      {"secret: signed raw path form",
       Config::secretOnly,
       sign("a=1", kKey, "/api/v1//xport"),
       {},
       401,
       kSigFail},
      {"secret: truncated signature",
       Config::secretOnly,
       sign("a=1").substr(0, sign("a=1").size() - 1),
       {},
       401,
       kSigFail},
      {"secret: only the signed bytes' end counts",
       Config::secretOnly,
       sign("s=junk&a=1"),
       {},
       kAdmit,
       "",
       a1},
      {"secret: an s before the signature breaks it",
       Config::secretOnly,
       "s=junk&" + sign("a=1"),
       {},
       401,
       kSigFail},

      // Only a password file.
      {"passwords: nothing", Config::passwordsOnly, "a=1", {}, 401, kUnauthorized},
      {"passwords: good credentials", Config::passwordsOnly, "a=1", alice, kAdmit, "", a1},
      {"passwords: wrong password", Config::passwordsOnly, "a=1", basic("alice:wonder2"), 401,
       kUnauthorized},
      {"passwords: unknown user", Config::passwordsOnly, "", basic("bob:wonder"), 401,
       kUnauthorized},
      {"passwords: lower-case scheme", Config::passwordsOnly, "", "basic " + base64("alice:wonder"),
       401, kUnauthorized},
      {"passwords: no space", Config::passwordsOnly, "", "Basic" + base64("alice:wonder"), 401,
       kUnauthorized},
      {"passwords: two spaces", Config::passwordsOnly, "", "Basic  " + base64("alice:wonder"), 401,
       kUnauthorized},
      {"passwords: base64 needing no padding",
       Config::passwordsOnly,
       "",
       "Basic YWxpY2U6d29uZGVy",
       kAdmit,
       "",
       {}},  // 12 bytes: whole groups, no padding
      {"passwords: base64 missing its padding", Config::passwordsOnly, "",
       "Basic YWxpY2U6d29uZGVyMQ", 401, kUnauthorized},
      {"passwords: no colon", Config::passwordsOnly, "", basic("alicewonder"), 401, kUnauthorized},
      {"passwords: password with colons",
       Config::passwordsOnly,
       "",
       basic("carol:a:b"),
       kAdmit,
       "",
       {}},
      {"passwords: empty user name", Config::passwordsOnly, "", basic(":nameless"), kAdmit, "", {}},
      {"passwords: other scheme", Config::passwordsOnly, "", "Bearer abc", 401, kUnauthorized},
      {"passwords: empty-key signature proves nothing",
       Config::passwordsOnly,
       sign("a=1", ""),
       {},
       401,
       kUnauthorized},
      {"passwords: empty-key signature and credentials", Config::emptySecretPasswords,
       sign("a=1", ""), alice, kAdmit, "", a1},
      {"passwords: bad signature beats credentials", Config::passwordsOnly, "a=1&s=1", alice, 401,
       kSigFail},
      {"passwords: expired beats credentials", Config::passwordsOnly, "x=5", alice, 401, kExpired},

      // Both.
      {"both: signed, no credentials", Config::both, sign("a=1"), {}, kAdmit, "", a1},
      {"both: signed, wrong credentials", Config::both, sign("a=1"), basic("alice:x"), kAdmit, "",
       a1},
      {"both: unsigned, no credentials", Config::both, "a=1", {}, 401, kUnauthorized},
      {"both: credentials", Config::both, "a=1", alice, kAdmit, "", a1},
      {"both: credentials, bad signature", Config::both, sign("a=1", "other"), alice, 401,
       kSigFail},
      {"both: credentials, x now", Config::both, "x=1700000000&a=1", alice, kAdmit, "", a1},
      {"both: credentials, x now-1", Config::both, "x=1699999999&a=1", alice, 401, kExpired},

      // POST: the body is what is signed and what holds x and s.
      {"post: signed body",
       Config::both,
       sign("graph=a+b&x=1800000000"),
       {},
       kAdmit,
       "",
       {{"graph", "a b"}},
       "POST"},
      {"post: unsigned body", Config::both, "graph=a+b", {}, 401, kUnauthorized, {}, "POST"},
      {"post: expired body",
       Config::secretOnly,
       sign("x=1&graph=a"),
       {},
       401,
       kExpired,
       {},
       "POST"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.method = c.method;
    req.path = c.path;
    // A POST row carries a correctly signed query string beside its body, so reading the wrong one
    // would admit the row with the unsigned body.
    if (c.method == "POST") {
      req.body = c.query;
      // A signed query string on a POST is never looked at.
      req.rawQuery = sign("");
      req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    } else {
      req.rawQuery = c.query;
    }
    if (c.authorization) req.headers.emplace_back("Authorization", *c.authorization);
    // Signed bytes and parameters come from the same text because Authorize does not compare them:
    // it takes "x" and the presence of "s" from the parameters but the signature from the bytes.
    const std::string& signedBytes = c.method == "POST" ? req.body : req.rawQuery;
    Params params = decodeParams(signedBytes);
    Response resp;

    bool admitted = Authorize(policyFor(c.config), req, resp, params, signedBytes, kNow);

    // Parameters are compared only on admission. A refusal can leave them half processed: an
    // expired request still holds its "x", while one with a failed signature has already lost both
    // "x" and "s".
    if (c.status == kAdmit) {
      EXPECT_TRUE(admitted);
      EXPECT_EQ(params, c.remaining);
      EXPECT_EQ(resp.status, 0);
      EXPECT_EQ(resp.body, "");
      EXPECT_TRUE(resp.headers.empty());
    } else {
      EXPECT_FALSE(admitted);
      EXPECT_EQ(resp.status, c.status);
      EXPECT_EQ(resp.body, c.body);
      EXPECT_FALSE(resp.contentType.has_value());
      using Headers = std::vector<std::pair<std::string, std::string>>;
      const Headers challenge = {{"WWW-Authenticate", "Basic"}};
      // The expiry and signature refusals are also 401 but carry no challenge; only the
      // "unauthorized" one sets the header.
      EXPECT_EQ(resp.headers, c.body == kUnauthorized ? challenge : Headers());
    }
  }
}

// With no parameters and no credentials the request falls through to the "unauthorized" branch,
// which must add its challenge after the header already there and not replace the list.
TEST(Authorize, RefusalKeepsHeadersAlreadySet) {
  Request req;
  req.path = std::string(kPath);
  Response resp;
  resp.setHeader("Access-Control-Allow-Origin", "*");
  Params params;
  EXPECT_FALSE(Authorize(policyFor(Config::both), req, resp, params, "", kNow));
  ASSERT_EQ(resp.headers.size(), 2u);
  EXPECT_EQ(resp.headers[0].first, "Access-Control-Allow-Origin");
  EXPECT_EQ(resp.headers[1].first, "WWW-Authenticate");
}

// Only basic credentials checked against a password table take a worker
// (the hash); everything else is decided where the request runs.
TEST(Authorize, OnlyAPasswordCheckLeavesTheLoop) {
  struct Case {
    Config config;
    std::vector<std::pair<std::string, std::string>> headers;
    int offloaded;
  };
  // The worker is taken on the "Basic " prefix alone, before any decoding, so an empty credential
  // text still counts 1. Case matters in the scheme but not in the header name, and without a
  // password table even well-formed credentials cost no worker.
  const std::vector<Case> cases = {
      {Config::both, {}, 0},
      {Config::both, {{"Authorization", basic("alice:secret")}}, 1},
      {Config::both, {{"authorization", "Basic "}}, 1},
      {Config::both, {{"Authorization", "Bearer x"}}, 0},
      {Config::both, {{"Authorization", "basic YTpi"}}, 0},
      {Config::secretOnly, {{"Authorization", basic("alice:secret")}}, 0},
  };
  for (const auto& c : cases) {
    Request req;
    req.path = std::string(kPath);
    req.headers = c.headers;
    Response resp;
    Params params;
    // A value that no count can have, so a run that never stored its count would fail the
    // comparison below.
    int offloaded = -1;
    (void)Authorize(policyFor(c.config), req, resp, params, "", kNow, &offloaded);
    EXPECT_EQ(offloaded, c.offloaded)
        << (c.headers.empty() ? "" : c.headers[0].first + ": " + c.headers[0].second);
  }
}

}  // namespace
}  // namespace tarvex::auth
