// End-to-end tests of the server spine's answers over raw loopback sockets:
// the exact bytes of status lines and headers, the handler chain's answers
// and request log lines, request ids, and path normalisation.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "harness/spine.hpp"

namespace tarvex::e2e {
namespace {

// ---- answers of the handler chain ----

struct AnswerCase {
  // Shown through SCOPED_TRACE in the failure messages of this case, since the checks below run in
  // one loop and share their source lines.
  std::string name;
  std::string request;  // the raw request bytes
  // Handed to exchange along with the request. An answer to HEAD announces the length of a body
  // that does not follow, so the reader has to know not to wait for one.
  bool head = false;    // the request is a HEAD request
  std::string statusLine = "HTTP/1.1 200 OK";
  // Left empty in the OPTIONS cases, whose answers have length 0 and no body.
  std::optional<std::string> contentType;
  std::string body;  // expected body ("" for HEAD); for "/" only its length is checked
  // Kept apart from body because the two differ for HEAD: on /api/v1/ping the body is empty while
  // the length is still 6, and on an unknown path it is 3. It has no default, so every case sets
  // it.
  size_t length;     // expected Content-Length
  std::string logMethod = "GET";
  // The path without its query: /api/v1/ping?anything is logged as /api/v1/ping.
  std::string logPath;
  int logStatus = 200;
};

// Each case goes out on a connection of its own, so its request id can be worked out beforehand
// and used to find its log line. The ids fit only if the server has had no connection before this
// test.
TEST_F(SpineTest, AnswersCarryExactStatusLineHeadersInOrderAndLogLine) {
  HttpResponse index = server_->get("/");
  ASSERT_EQ(index.status, 200) << index.raw;
  // The length of the page is measured rather than written down, so that the index cases below
  // hold when its text changes. The status check comes first, or the length of an error answer
  // could be taken for it.
  const size_t indexLength = index.body.size();
  // The request above was connection 1.
  const std::string form = "application/x-www-form-urlencoded";
  // The cases vary one thing at a time around ping, the index and an unknown path. Queries and
  // bodies, even the malformed escape in b=%zz, leave the answer as it is. Methods are matched by
  // exact case: OPTIONS gets an empty 200 even on an unknown path, while options is answered like
  // GET.
  const std::vector<AnswerCase> cases = {
      {.name = "ping",
       .request = buildRequest("GET", "/api/v1/ping"),
       .contentType = kPingType,
       .body = kPong,
       .length = 6,
       .logPath = "/api/v1/ping"},
      {.name = "ping with query",
       .request = buildRequest("GET", "/api/v1/ping?anything"),
       .contentType = kPingType,
       .body = kPong,
       .length = 6,
       .logPath = "/api/v1/ping"},
      {.name = "ping with decoded query",
       .request = buildRequest("GET", "/api/v1/ping?a=1&&b=%zz&c"),
       .contentType = kPingType,
       .body = kPong,
       .length = 6,
       .logPath = "/api/v1/ping"},
      {.name = "index",
       .request = buildRequest("GET", "/"),
       .contentType = kIndexType,
       .body = "",
       .length = indexLength,
       .logPath = "/"},
      {.name = "index with query",
       .request = buildRequest("GET", "/?glob=**"),
       .contentType = kIndexType,
       .body = "",
       .length = indexLength,
       .logPath = "/"},
      {.name = "not found",
       .request = buildRequest("GET", "/nope"),
       .statusLine = "HTTP/1.1 404 Not Found",
       .contentType = kDefaultType,
       .body = "404",
       .length = 3,
       .logPath = "/nope",
       .logStatus = 404},
      {.name = "OPTIONS on ping",
       .request = buildRequest("OPTIONS", "/api/v1/ping"),
       .contentType = std::nullopt,
       .body = "",
       .length = 0,
       .logMethod = "OPTIONS",
       .logPath = "/api/v1/ping"},
      {.name = "OPTIONS on an unknown path",
       .request = buildRequest("OPTIONS", "/nowhere/at/all"),
       .contentType = std::nullopt,
       .body = "",
       .length = 0,
       .logMethod = "OPTIONS",
       .logPath = "/nowhere/at/all"},
      {.name = "HEAD on ping",
       .request = buildRequest("HEAD", "/api/v1/ping"),
       .head = true,
       .contentType = kPingType,
       .body = "",
       .length = 6,
       .logMethod = "HEAD",
       .logPath = "/api/v1/ping"},
      {.name = "HEAD on an unknown path",
       .request = buildRequest("HEAD", "/nope"),
       .head = true,
       .statusLine = "HTTP/1.1 404 Not Found",
       .contentType = kDefaultType,
       .body = "",
       .length = 3,
       .logMethod = "HEAD",
       .logPath = "/nope",
       .logStatus = 404},
      {.name = "HEAD on the index",
       .request = buildRequest("HEAD", "/"),
       .head = true,
       .contentType = kIndexType,
       .body = "",
       .length = indexLength,
       .logMethod = "HEAD",
       .logPath = "/"},
      {.name = "POST form body",
       .request = buildRequest("POST", "/api/v1/ping", {"Content-Type: " + form},
                               "graph=a+b&start=now-1h"),
       .contentType = kPingType,
       .body = kPong,
       .length = 6,
       .logMethod = "POST",
       .logPath = "/api/v1/ping"},
      {.name = "POST form body with query",
       .request = buildRequest("POST", "/api/v1/ping?graph=x", {"Content-Type: " + form}, "a=1"),
       .contentType = kPingType,
       .body = kPong,
       .length = 6,
       .logMethod = "POST",
       .logPath = "/api/v1/ping"},
      {.name = "POST JSON body",
       .request =
           buildRequest("POST", "/api/v1/ping", {"Content-Type: application/json"}, "{\"a\":1}"),
       .contentType = kPingType,
       .body = kPong,
       .length = 6,
       .logMethod = "POST",
       .logPath = "/api/v1/ping"},
      {.name = "POST without body",
       .request = buildRequest("POST", "/api/v1/ping"),
       .contentType = kPingType,
       .body = kPong,
       .length = 6,
       .logMethod = "POST",
       .logPath = "/api/v1/ping"},
      {.name = "POST to an unknown path",
       .request = buildRequest("POST", "/nope", {"Content-Type: " + form}, "a=1"),
       .statusLine = "HTTP/1.1 404 Not Found",
       .contentType = kDefaultType,
       .body = "404",
       .length = 3,
       .logMethod = "POST",
       .logPath = "/nope",
       .logStatus = 404},
      {.name = "lower-case options is another method",
       .request = buildRequest("options", "/api/v1/ping"),
       .contentType = kPingType,
       .body = kPong,
       .length = 6,
       .logMethod = "options",
       .logPath = "/api/v1/ping"},
      {.name = "lower-case post is another method",
       .request = buildRequest("post", "/api/v1/ping", {}, "a=1"),
       .contentType = kPingType,
       .body = kPong,
       .length = 6,
       .logMethod = "post",
       .logPath = "/api/v1/ping"},
      {.name = "unknown method",
       .request = buildRequest("BREW", "/api/v1/ping"),
       .contentType = kPingType,
       .body = kPong,
       .length = 6,
       .logMethod = "BREW",
       .logPath = "/api/v1/ping"},
      {.name = "PUT",
       .request = buildRequest("PUT", "/api/v1/ping", {}, "data"),
       .contentType = kPingType,
       .body = kPong,
       .length = 6,
       .logMethod = "PUT",
       .logPath = "/api/v1/ping"},
      {.name = "DELETE on an unknown path",
       .request = buildRequest("DELETE", "/x"),
       .statusLine = "HTTP/1.1 404 Not Found",
       .contentType = kDefaultType,
       .body = "404",
       .length = 3,
       .logMethod = "DELETE",
       .logPath = "/x",
       .logStatus = 404},
  };
  // Starts at 1 for the index request above and is raised before use, so the first case is
  // connection 2 and its id is 2 * 2^32 + 1 = 8589934593.
  std::uint64_t connection = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++connection;
    RawConnection conn = server_->connect();
    ASSERT_TRUE(conn.ok()) << conn.error();
    Exchange ex = conn.exchange(c.request, 1, {c.head});
    // Must stop the test on failure, because the next line reads element 0.
    ASSERT_EQ(ex.responses.size(), 1u) << ex.describe();
    const HttpResponse& r = ex.responses[0];
    // Takes c.length and not the size of the received body, which would be wrong for HEAD.
    expectHead(r, c.statusLine, c.contentType, c.length, true, std::nullopt);
    // Skips the body comparison only for GET on the index, where the case holds no text. HEAD on
    // the index is still compared, and must have an empty body.
    if (c.logPath != "/" || c.head) {
      EXPECT_EQ(r.body, c.body);
    }
    // Catches anything sent beyond the one answer, such as a body after the head of a HEAD answer.
    EXPECT_TRUE(ex.leftover.empty()) << "bytes after the response: " << ex.leftover;
    expectRequestLogLine(requestLogLine(*server_, requestId(connection, 1)),
                         requestId(connection, 1), c.logMethod, c.logPath, c.logStatus);
  }
}

TEST_F(SpineTest, IndexPageDocumentsTheApiWithForms) {
  HttpResponse r = server_->get("/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type").value_or(""), kIndexType);
  // Searched in the page as sent, so upper and lower case matter here, unlike in the counts below.
  for (const char* want :
       {"tarvex", "rrdtool", "/api/v1/ping", "/api/v1/xport", "/api/v1/graph",
        "/api/v1/list_metrics", "now-1day", "now", "**", "<form", "xport", "graph", "glob"})
    EXPECT_NE(r.body.find(want), std::string::npos) << "index page lacks " << want;
  // One form per endpoint, each declaring its character set.
  std::string lower = r.body;
  // Lower-cased so that the counts do not depend on how tags and attributes are written. The cast
  // to unsigned char is needed because std::tolower is undefined for negative values, which bytes
  // above 127 can have as plain char.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    // Moves on by one character after each match until find returns npos. Closing tags are not
    // counted, as "</form" does not contain "<form".
    for (size_t at = lower.find(needle); at != std::string::npos; at = lower.find(needle, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count("<form"), 4u);
  EXPECT_EQ(count("accept-charset"), 4u);
}

// ---- request ids and the log ----

TEST_F(SpineTest, RequestIdsCountConnectionsAndRequests) {
  RawConnection first = server_->connect();
  ASSERT_TRUE(first.ok()) << first.error();
  // Both requests use the same connection, so they become its requests 1 and 2.
  for (int i = 1; i <= 2; ++i) {
    Exchange ex = first.exchange(buildRequest("GET", "/api/v1/ping"), 1);
    ASSERT_EQ(ex.responses.size(), 1u) << ex.describe();
  }
  // Opened while the first connection is still in use, and numbered 2.
  RawConnection second = server_->connect();
  ASSERT_TRUE(second.ok()) << second.error();
  Exchange ex = second.exchange(buildRequest("GET", "/nope"), 1);
  ASSERT_EQ(ex.responses.size(), 1u) << ex.describe();
  // Back on the first connection, this is its request 3: the second connection's request has not
  // moved the count. The escape %69 is "i", so the log must show the decoded path.
  ex = first.exchange(buildRequest("GET", "/api/v1/p%69ng"), 1);
  ASSERT_EQ(ex.responses.size(), 1u) << ex.describe();

  // 2^32+1, 2^32+2, 2^33+1, 2^32+3.
  expectRequestLogLine(requestLogLine(*server_, 4294967297), 4294967297, "GET", "/api/v1/ping",
                       200);
  expectRequestLogLine(requestLogLine(*server_, 4294967298), 4294967298, "GET", "/api/v1/ping",
                       200);
  // Connection 2, request 1: 2 * 4294967296 + 1.
  expectRequestLogLine(requestLogLine(*server_, 8589934593), 8589934593, "GET", "/nope", 404);
  expectRequestLogLine(requestLogLine(*server_, 4294967299), 4294967299, "GET", "/api/v1/ping",
                       200);
  // Four requests were sent, so any further line with an id would be a duplicate or a stray one.
  EXPECT_EQ(server_->logLinesWith(" id=").size(), 4u) << server_->log();
}

// ---- path normalisation and routing ----

TEST_F(SpineTest, NormalisedPathsAreRoutedExactly) {
  struct Case {
    std::string target;
    // For example, //api///v1////ping must appear in the log as /api/v1/ping.
    std::string path;  // as logged and routed
    bool ping;         // else the 404 answer
  };
  // Escapes are decoded before segments are resolved: /api/v1/%2e/ping becomes /api/v1/./ping and
  // then /api/v1/ping, and %2F acts as a slash. Going up from the root stays at the root. A
  // trailing slash or a final "/." is kept and so misses the route, as does a difference in case.
  // A plus sign and a lone % stay as they are.
  const std::vector<Case> cases = {
      {"/api/v1/ping", "/api/v1/ping", true},
      {"/api/v1//ping", "/api/v1/ping", true},
      {"//api///v1////ping", "/api/v1/ping", true},
      {"/api/v1/./ping", "/api/v1/ping", true},
      {"/api/x/../v1/ping", "/api/v1/ping", true},
      {"/api/v1/a/b/../../ping", "/api/v1/ping", true},
      {"/../api/v1/ping", "/api/v1/ping", true},
      {"/api/v1/p%69ng", "/api/v1/ping", true},
      {"/%61pi/v1/PING/../p%69%6E%67", "/api/v1/ping", true},
      {"/api/v1/%2e/ping", "/api/v1/ping", true},
      {"/api%2Fv1%2fping", "/api/v1/ping", true},
      {"api/v1/ping", "/api/v1/ping", true},
      {"/api/v1/ping?a=1#fragment", "/api/v1/ping", true},
      {"/api/v1/ping/", "/api/v1/ping/", false},
      {"/api/v1/ping%2F", "/api/v1/ping/", false},
      {"/API/v1/ping", "/API/v1/ping", false},
      {"/api/v1/Ping", "/api/v1/Ping", false},
      {"/api/v1/ping/.", "/api/v1/ping/.", false},
      {"/api/v1/pi+ng", "/api/v1/pi+ng", false},
      {"/api/v1/ping%", "/api/v1/ping%", false},
      {"/api/v1", "/api/v1", false},
      {"/..", "/", false},
  };
  // Starts at 0, as no request precedes the loop here. Each get uses a new connection, so the
  // first case is connection 1 and the request number stays 1.
  std::uint64_t connection = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ++connection;
    HttpResponse r = server_->get(c.target);
    if (c.ping) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, kPong);
      EXPECT_EQ(r.header("Content-Type").value_or(""), kPingType);
    } else if (c.path == "/") {
      // Reached by "/..", which normalises to the index: its ping flag is false, yet the answer is
      // 200.
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.header("Content-Type").value_or(""), kIndexType);
    } else {
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, "404");
    }
    // The conditional binds last, so this reads as (ping or index) ? 200 : 404.
    int status = c.ping || c.path == "/" ? 200 : 404;
    // Compares the log with the normalised path, not with the target that was sent.
    expectRequestLogLine(requestLogLine(*server_, requestId(connection, 1)),
                         requestId(connection, 1), "GET", c.path, status);
  }
}

}  // namespace
}  // namespace tarvex::e2e
