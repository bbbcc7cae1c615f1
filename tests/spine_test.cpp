// End-to-end tests of the server spine over raw loopback sockets: the exact
// bytes of status lines and headers, persistent connections, the HTTP
// layer's limits, the handler chain's answers and request log lines, path
// normalisation, and the command line with its start-up failures.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness.hpp"

namespace tarvex::e2e {
namespace {

// expectHead walks this list twice, once for the names in order and once for the values, so the
// order of the entries here is the header order the server must send.
const std::vector<std::pair<std::string, std::string>> kCors = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "*"},
    {"Access-Control-Allow-Headers", "*"},
    {"Access-Control-Allow-Credentials", "true"},
};

// The quotes belong to the body: the answer is a JSON string of six bytes, which is why the ping
// cases expect a Content-Length of 6.
const std::string kPong = "\"pong\"";
const std::string kPingType = "text/json; charset=utf8";
const std::string kIndexType = "text/html; charset=utf8";
const std::string kDefaultType = "text/plain; charset=utf-8";

// The weight of a connection number inside a request id, 2^32. The low 32 bits are left for the
// request's number on that connection.
constexpr std::uint64_t kConn = std::uint64_t{1} << 32;

// Both numbers count from 1. Connection 2, request 1 gives 2 * 4294967296 + 1 = 8589934593. The
// tests predict ids this way, so a test must account for each connection it opens, including the
// one that server_->get makes per call.
std::uint64_t requestId(std::uint64_t connection, std::uint64_t request) {
  return connection * kConn + request;
}

// The text as a regular expression that matches exactly it.
std::string regexQuote(const std::string& text) {
  // In the replacement, $& stands for the matched character and the backslash before it is
  // literal, so "a.b" becomes "a\.b". Addresses and paths need this, because an unquoted dot or
  // plus sign would let a wrong log line match.
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// The whole request log line for that request, or "" after the timeout.
std::string requestLogLine(ServerProcess& server, std::uint64_t id) {
  // The spaces on both sides make the number match whole, so id 42 is not found inside 142 or 421.
  // An empty result then fails the pattern in expectRequestLogLine, which reports it as a missing
  // line.
  return server.waitForLogLine(" id=" + std::to_string(id) + " ").value_or("");
}

// A mismatch is recorded without stopping the caller, so a loop over cases goes on and shows each
// line that differs.
void expectRequestLogLine(const std::string& line, std::uint64_t id, const std::string& method,
                          const std::string& path, int status) {
  // The method and path are quoted because they hold literal request text, while the prefix and
  // duration are spliced in as patterns since their values change from run to run. The whole line
  // must match, so an additional field at the end fails too.
  std::regex want(std::string("^") + kLogPrefixPattern + "id=" + std::to_string(id) +
                  " method=" + regexQuote(method) + " path=" + regexQuote(path) +
                  " status=" + std::to_string(status) + " duration=" + kDurationPattern + "$");
  EXPECT_TRUE(std::regex_match(line, want)) << "log line: \"" << line << "\"";
}

// Checks the status line, the exact header names in order, and the values of
// Server, Date, Content-Type, Content-Length and the cross-origin headers.
// contentType: the Content-Type expected, or none. bodyLength: the announced
// length. connection: the Connection value expected at the end, or none.
void expectHead(const HttpResponse& r, const std::string& statusLine,
                std::optional<std::string> contentType, size_t bodyLength, bool cors,
                std::optional<std::string> connection) {
  EXPECT_EQ(r.statusLine, statusLine);
  // The expected list is built in sending order: the cross-origin headers sit between
  // Content-Length and Connection. Comparing whole lists also catches an absent, repeated or
  // unexpected header, so a contentType or connection of none means that the header must not
  // appear.
  std::vector<std::string> names{"Server", "Date"};
  if (contentType) names.push_back("Content-Type");
  names.push_back("Content-Length");
  if (cors)
    for (const auto& h : kCors) names.push_back(h.first);
  if (connection) names.push_back("Connection");
  EXPECT_EQ(r.headerNames(), names) << r.raw;
  EXPECT_EQ(r.header("Server").value_or(""), "tarvex");
  // An absent Date becomes an empty string here, and the check on date below then fails with
  // "(none)" instead of dereferencing an empty optional.
  auto date = parseHttpDate(r.header("Date").value_or(""));
  EXPECT_TRUE(date.has_value()) << "Date: " << r.header("Date").value_or("(none)");
  if (date) {
    // The header was stamped before this check runs, and whole seconds are compared, so equality
    // would be unreliable. Up to 60 seconds either way is accepted.
    EXPECT_LE(std::llabs(static_cast<long long>(*date - std::time(nullptr))), 60);
  }
  if (contentType) {
    EXPECT_EQ(r.header("Content-Type").value_or(""), *contentType);
  }
  EXPECT_EQ(r.header("Content-Length").value_or(""), std::to_string(bodyLength));
  if (cors) {
    for (const auto& [name, value] : kCors) EXPECT_EQ(r.header(name).value_or(""), value) << name;
  }
  if (connection) {
    EXPECT_EQ(r.header("Connection").value_or(""), *connection);
  }
}

// The message of a log line, or none when the line lacks the date and time.
std::optional<std::string> logMessage(const std::string& line) {
  static const std::regex prefix(std::string("^") + kLogPrefixPattern);
  std::smatch m;
  // The pattern is anchored at the start, so the length of the match is also the position where
  // the message begins. That is what the substr below relies on.
  if (!std::regex_search(line, m, prefix)) return std::nullopt;
  return line.substr(static_cast<size_t>(m.length(0)));
}

// The first log line that names this address (not as the prefix of a longer
// port number), waiting up to the timeout for it.
std::optional<std::string> lineNaming(ServerProcess& server, const std::string& address,
                                      Millis timeout) {
  // A steady clock keeps the wait correct when the system time is changed while a test runs.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const auto& line : server.logLines()) {
      for (size_t at = line.find(address); at != std::string::npos;
           at = line.find(address, at + 1)) {
        size_t end = at + address.size();
        // The end of the line is tested first, since there is no following character to read
        // there. The cast is needed because isdigit is undefined for negative char values.
        if (end == line.size() || !std::isdigit(static_cast<unsigned char>(line[end]))) return line;
      }
    }
    // The deadline is looked at after a full scan, so the log is read at least once even with a
    // zero timeout.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// GoogleTest builds a new fixture for each TEST_F, so each of these tests gets its own server, an
// empty log and connection numbers that begin at 1. The id arithmetic in the tests depends on
// that.
class SpineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server is created here and not in a constructor because ASSERT_TRUE needs a function
    // returning void. When it fails in SetUp, GoogleTest skips the test body, so the tests use
    // server_ without checking it.
    server_.emplace(dir_);
    ASSERT_TRUE(server_->started()) << server_->startFailure();
  }

  // Declared before server_ so that it is destroyed after it: the server process is gone before
  // its directory is.
  TempDir dir_;
  std::optional<ServerProcess> server_;
};

// ---- answers of the handler chain ----

struct AnswerCase {
  // The table below uses designated initialisers, which C++20 accepts only in declaration order,
  // so moving a field here means moving it in each case.
  std::string name;
  std::string request;  // the raw request bytes
  // Handed to the exchange so that the answer is read as one without a body, although its
  // Content-Length announces one.
  bool head = false;    // the request is a HEAD request
  std::string statusLine = "HTTP/1.1 200 OK";
  // Left empty, the header must be absent from the answer, as for the OPTIONS cases.
  std::optional<std::string> contentType;
  std::string body;  // expected body ("" for HEAD); for "/" only its length is checked
  // Kept apart from body because a HEAD answer announces the length of the GET answer while
  // carrying no bytes: HEAD on ping expects 6 with an empty body.
  size_t length;     // expected Content-Length
  std::string logMethod = "GET";
  // The path without its query: "/api/v1/ping?anything" is logged as "/api/v1/ping".
  std::string logPath;
  int logStatus = 200;
};

TEST_F(SpineTest, AnswersCarryExactStatusLineHeadersInOrderAndLogLine) {
  HttpResponse index = server_->get("/");
  ASSERT_EQ(index.status, 200) << index.raw;
  // The page's length is taken from a real answer, so the index cases check that GET, GET with a
  // query and HEAD all announce the same number without fixing the page's size here.
  const size_t indexLength = index.body.size();
  // The request above was connection 1.
  const std::string form = "application/x-www-form-urlencoded";
  // The method decides little: OPTIONS in capitals gets an empty 200 on known and unknown paths,
  // while "options", "BREW" or PUT on the ping path get the ordinary pong. Neither a broken escape
  // such as %zz nor an empty pair in the query turns into an error.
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
  // Starts at 1 for the index request above and is raised before each connect, so the first case
  // is connection 2. A further request made before the loop would shift the ids that all cases
  // expect.
  std::uint64_t connection = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++connection;
    RawConnection conn = server_->connect();
    ASSERT_TRUE(conn.ok()) << conn.error();
    // One connection per case keeps the request number at 1 and stops one case's leftover bytes
    // from reaching the next.
    Exchange ex = conn.exchange(c.request, 1, {c.head});
    ASSERT_EQ(ex.responses.size(), 1u) << ex.describe();
    const HttpResponse& r = ex.responses[0];
    // The cross-origin headers are expected on 404 and OPTIONS answers as well as on successful
    // ones. No Connection header is expected, because these requests use the default persistent
    // form.
    expectHead(r, c.statusLine, c.contentType, c.length, true, std::nullopt);
    // A GET of the index is left out, since its case holds an empty body as a placeholder and its
    // length is covered by expectHead. The HEAD case is compared, and there the body really must
    // be empty.
    if (c.logPath != "/" || c.head) {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_TRUE(ex.leftover.empty()) << "bytes after the response: " << ex.leftover;
    expectRequestLogLine(requestLogLine(*server_, requestId(connection, 1)),
                         requestId(connection, 1), c.logMethod, c.logPath, c.logStatus);
  }
}

TEST_F(SpineTest, IndexPageDocumentsTheApiWithForms) {
  HttpResponse r = server_->get("/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type").value_or(""), kIndexType);
  for (const char* want :
       {"tarvex", "rrdtool", "/api/v1/ping", "/api/v1/xport", "/api/v1/graph",
        "/api/v1/list_metrics", "now-1day", "now", "**", "<form", "xport", "graph", "glob"})
    EXPECT_NE(r.body.find(want), std::string::npos) << "index page lacks " << want;
  // One form per endpoint, each declaring its character set.
  std::string lower = r.body;
  // The lower-cased copy makes the counts below independent of how the tags are written. The cast
  // to unsigned char is required because tolower is undefined for negative values.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t at = lower.find(needle); at != std::string::npos; at = lower.find(needle, at + 1))
      ++n;
    return n;
  };
  // Four because the page documents ping, xport, graph and list_metrics. An added endpoint changes
  // this number and the one below.
  EXPECT_EQ(count("<form"), 4u);
  EXPECT_EQ(count("accept-charset"), 4u);
}

// ---- request ids and the log ----

TEST_F(SpineTest, RequestIdsCountConnectionsAndRequests) {
  // This connection stays open while the second one is made and used. Its later request must
  // continue its own count, which shows that request numbers belong to the connection and not to
  // the server.
  RawConnection first = server_->connect();
  ASSERT_TRUE(first.ok()) << first.error();
  for (int i = 1; i <= 2; ++i) {
    Exchange ex = first.exchange(buildRequest("GET", "/api/v1/ping"), 1);
    ASSERT_EQ(ex.responses.size(), 1u) << ex.describe();
  }
  RawConnection second = server_->connect();
  ASSERT_TRUE(second.ok()) << second.error();
  Exchange ex = second.exchange(buildRequest("GET", "/nope"), 1);
  ASSERT_EQ(ex.responses.size(), 1u) << ex.describe();
  // The escape %69 is the letter i, so this request is routed as a ping and logged under the
  // decoded path.
  ex = first.exchange(buildRequest("GET", "/api/v1/p%69ng"), 1);
  ASSERT_EQ(ex.responses.size(), 1u) << ex.describe();

  // 2^32+1, 2^32+2, 2^33+1, 2^32+3.
  expectRequestLogLine(requestLogLine(*server_, 4294967297), 4294967297, "GET", "/api/v1/ping",
                       200);
  expectRequestLogLine(requestLogLine(*server_, 4294967298), 4294967298, "GET", "/api/v1/ping",
                       200);
  expectRequestLogLine(requestLogLine(*server_, 8589934593), 8589934593, "GET", "/nope", 404);
  expectRequestLogLine(requestLogLine(*server_, 4294967299), 4294967299, "GET", "/api/v1/ping",
                       200);
  // Exactly the four requests sent above, so nothing else, such as the harness's start-up check,
  // has produced a request line.
  EXPECT_EQ(server_->logLinesWith(" id=").size(), 4u) << server_->log();
}

TEST(SpineStartUp, ListeningLineNamesTheConfiguredAddress) {
  TempDir dir;
  ServerProcess server(dir);
  ASSERT_TRUE(server.started()) << server.startFailure();
  auto line = server.waitForLogLine("listening on");
  ASSERT_TRUE(line.has_value()) << server.log();
  EXPECT_TRUE(
      std::regex_match(*line, std::regex(std::string("^") + kLogPrefixPattern + "listening on " +
                                         regexQuote(server.address()) + "$")))
      << *line;
  // The log goes to standard error, and running as a server leaves standard output empty.
  EXPECT_EQ(server.stdoutText(), "");
}

// ---- persistent connections ----

struct PersistenceCase {
  std::string name;
  std::string version;
  std::vector<std::string> headers;
  // None means that the header must be absent. HTTP/1.1 stays open by default and so says nothing,
  // while HTTP/1.0 has to confirm keep-alive because its default is to close.
  std::optional<std::string> connectionHeader;  // in the response
  // Whether the server ends the connection after the first answer. It must agree with
  // connectionHeader: the closing cases are the ones that expect "close".
  bool closes;
};

TEST_F(SpineTest, PersistentConnectionsFollowVersionAndConnectionHeader) {
  const std::vector<PersistenceCase> cases = {
      {"HTTP/1.1 stays open", "HTTP/1.1", {}, std::nullopt, false},
      {"HTTP/1.1 with keep-alive stays open",
       "HTTP/1.1",
       {"Connection: keep-alive"},
       std::nullopt,
       false},
      {"HTTP/1.1 with close", "HTTP/1.1", {"Connection: close"}, "close", true},
      {"HTTP/1.1 with close, lower-case name", "HTTP/1.1", {"connection: close"}, "close", true},
      {"HTTP/1.0 closes", "HTTP/1.0", {}, "close", true},
      {"HTTP/1.0 with keep-alive stays open",
       "HTTP/1.0",
       {"Connection: keep-alive"},
       "keep-alive",
       false},
      {"HTTP/1.0 with keep-alive, lower-case name",
       "HTTP/1.0",
       {"connection: keep-alive"},
       "keep-alive",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn = server_->connect();
    ASSERT_TRUE(conn.ok()) << conn.error();
    // Two requests on one connection: the second can only be answered when the first left it open.
    // The first is a ping and the second a 404, so both kinds of answer are checked for the right
    // Connection value.
    for (const char* target : {"/api/v1/ping", "/nope"}) {
      Exchange ex = conn.exchange(buildRequest("GET", target, c.headers, {}, c.version), 1);
      ASSERT_EQ(ex.responses.size(), 1u) << ex.describe();
      const HttpResponse& r = ex.responses[0];
      bool ping = std::string(target) == "/api/v1/ping";
      // The status line says HTTP/1.1 even for an HTTP/1.0 request. Only the Connection header
      // reflects the version that the client used.
      expectHead(r, ping ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found",
                 ping ? kPingType : kDefaultType, ping ? 6 : 3, true, c.connectionHeader);
      EXPECT_EQ(r.body, ping ? kPong : "404");
      if (c.closes) {
        // Reading on to the end proves that the close really happens after the header announced
        // it, and that no stray bytes come first.
        Exchange rest = conn.readUntilClosed();
        EXPECT_TRUE(rest.closed) << "connection left open: " << rest.describe();
        EXPECT_TRUE(rest.responses.empty() && rest.leftover.empty()) << rest.describe();
        break;  // the second request proves persistence only
      }
    }
  }
}

TEST_F(SpineTest, PipelinedRequestsAreAnsweredInOrder) {
  RawConnection conn = server_->connect();
  ASSERT_TRUE(conn.ok()) << conn.error();
  // The order mixes answers with a body, without a body and with only an announced body, and it
  // includes a request that has a body itself. A slip in finding where a message ends would shift
  // the ones after it.
  const std::string batch =
      buildRequest("GET", "/api/v1/ping") + buildRequest("HEAD", "/api/v1/ping") +
      buildRequest("GET", "/nope") + buildRequest("OPTIONS", "/x") +
      buildRequest("POST", "/api/v1/ping", {"Content-Type: text/plain"}, "body bytes") +
      buildRequest("GET", "/");
  // One flag per expected answer, true for the HEAD request. That answer announces 6 bytes but
  // carries none, so reading it by its Content-Length would take the first 6 bytes of the
  // following 404 answer as its body.
  Exchange ex = conn.exchange(batch, 6, {false, true, false, false, false, false});
  ASSERT_EQ(ex.responses.size(), 6u) << ex.describe();
  EXPECT_EQ(ex.responses[0].body, kPong);
  EXPECT_EQ(ex.responses[1].status, 200);
  EXPECT_EQ(ex.responses[1].header("Content-Length").value_or(""), "6");
  EXPECT_EQ(ex.responses[1].body, "");
  EXPECT_EQ(ex.responses[2].status, 404);
  EXPECT_EQ(ex.responses[2].body, "404");
  EXPECT_EQ(ex.responses[3].status, 200);
  EXPECT_FALSE(ex.responses[3].header("Content-Type").has_value());
  EXPECT_EQ(ex.responses[4].body, kPong);
  EXPECT_EQ(ex.responses[5].header("Content-Type").value_or(""), kIndexType);
  EXPECT_TRUE(ex.leftover.empty()) << ex.leftover;
  EXPECT_FALSE(ex.closed);

  const std::vector<std::pair<std::string, std::string>> logged = {
      {"GET", "/api/v1/ping"}, {"HEAD", "/api/v1/ping"}, {"GET", "/nope"},
      {"OPTIONS", "/x"},       {"POST", "/api/v1/ping"}, {"GET", "/"}};
  const std::vector<int> statuses = {200, 200, 404, 200, 200, 200};
  for (size_t i = 0; i < logged.size(); ++i)
    expectRequestLogLine(requestLogLine(*server_, requestId(1, i + 1)), requestId(1, i + 1),
                         logged[i].first, logged[i].second, statuses[i]);
  // The loop above waited for each id, so all six lines are present by now and can be counted and
  // compared by position.
  auto lines = server_->logLinesWith(" id=");
  ASSERT_EQ(lines.size(), 6u);
  for (size_t i = 0; i < lines.size(); ++i)  // one request after another, so in order
    EXPECT_NE(lines[i].find(" id=" + std::to_string(requestId(1, i + 1)) + " "), std::string::npos)
        << lines[i];

  // The connection is still usable afterwards.
  ex = conn.exchange(buildRequest("GET", "/api/v1/ping"), 1);
  ASSERT_EQ(ex.responses.size(), 1u) << ex.describe();
  EXPECT_EQ(ex.responses[0].body, kPong);
}

TEST_F(SpineTest, PipelinedRequestsAfterConnectionCloseAreNotAnswered) {
  RawConnection conn = server_->connect();
  ASSERT_TRUE(conn.ok()) << conn.error();
  const std::string batch = buildRequest("GET", "/api/v1/ping") +
                            buildRequest("GET", "/api/v1/ping", {"Connection: close"}) +
                            buildRequest("GET", "/nope");
  // Three answers are asked for although two are expected, so that an unwanted third would be read
  // and counted. The server's close then shows up in ex.closed.
  Exchange ex = conn.exchange(batch, 3);
  ASSERT_EQ(ex.responses.size(), 2u) << ex.describe();
  EXPECT_TRUE(ex.closed);
  EXPECT_FALSE(ex.responses[0].header("Connection").has_value());
  EXPECT_EQ(ex.responses[1].header("Connection").value_or(""), "close");
  EXPECT_TRUE(ex.leftover.empty()) << ex.leftover;
  // The request after the close is not merely left unanswered: it does not reach the handler
  // chain, which would have logged it.
  EXPECT_TRUE(server_->logLinesWith("path=/nope").empty()) << server_->log();
}

TEST_F(SpineTest, ExpectContinueGetsInterimAnswerBeforeTheBodyIsSent) {
  RawConnection conn = server_->connect();
  ASSERT_TRUE(conn.ok()) << conn.error();
  const std::string body = "graph=a+b&start=now-1h";
  // Written out by hand because the head has to travel without its body. The announced length is
  // that of the body above, 22 bytes, and the server must not wait for them before it sends the
  // interim answer.
  const std::string head =
      "POST /api/v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nExpect: 100-continue\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  // The body is held back until the interim answer has arrived. Sending both together would not
  // show that the server answers early.
  Exchange interim = conn.exchange(head, 1);
  ASSERT_EQ(interim.responses.size(), 1u) << interim.describe();
  EXPECT_EQ(interim.responses[0].statusLine, "HTTP/1.1 100 Continue");
  EXPECT_TRUE(interim.leftover.empty()) << interim.leftover;
  Exchange final = conn.exchange(body, 1);
  ASSERT_EQ(final.responses.size(), 1u) << final.describe();
  expectHead(final.responses[0], "HTTP/1.1 200 OK", kPingType, 6, true, std::nullopt);
  EXPECT_EQ(final.responses[0].body, kPong);
  // The id still ends in request 1, so the interim answer takes no number of its own and the two
  // exchanges make a single request and a single log line.
  expectRequestLogLine(requestLogLine(*server_, requestId(1, 1)), requestId(1, 1), "POST",
                       "/api/v1/ping", 200);
}

TEST_F(SpineTest, ConnectionsAreServedAtTheSameTime) {
  // An idle connection holds nothing up, and many connections with a request
  // each in flight are all answered.
  RawConnection idle = server_->connect();
  ASSERT_TRUE(idle.ok()) << idle.error();
  std::vector<RawConnection> many;
  for (int i = 0; i < 32; ++i) {
    many.push_back(server_->connect());
    ASSERT_TRUE(many.back().ok()) << many.back().error();
  }
  for (auto& c : many) {
    // Expecting zero answers makes this a plain send. All 32 requests are under way before the
    // first answer is read.
    Exchange sent = c.exchange(buildRequest("GET", "/api/v1/ping"), 0);
    ASSERT_TRUE(sent.sentAll) << sent.describe();
  }
  for (auto& c : many) {
    Exchange ex = c.read(1);
    ASSERT_EQ(ex.responses.size(), 1u) << ex.describe();
    EXPECT_EQ(ex.responses[0].body, kPong);
  }
  // The connection that waited through all the others is still accepted and answered, so idling
  // did not cost it its place.
  Exchange late = idle.exchange(buildRequest("GET", "/api/v1/ping"), 1);
  ASSERT_EQ(late.responses.size(), 1u) << late.describe();
  EXPECT_EQ(late.responses[0].body, kPong);
}

// Many connections' requests answered in the same rounds: when an answer
// arrives, the log line of its request has been written already.
TEST_F(SpineTest, EveryAnswerFollowsItsRequestsLogLine) {
  std::vector<RawConnection> conns;
  // Opened one after another, so conns[i] is connection i + 1 on the server. The id computed below
  // depends on this order.
  for (int i = 0; i < 32; ++i) {
    conns.push_back(server_->connect());
    ASSERT_TRUE(conns.back().ok()) << conns.back().error();
  }
  const std::string three = buildRequest("GET", "/api/v1/ping") + buildRequest("GET", "/nope") +
                            buildRequest("HEAD", "/api/v1/ping");
  // All 96 requests are sent before any answer is read, which gives the server the chance to
  // handle many connections in one round.
  for (auto& c : conns) {
    Exchange sent = c.exchange(three, 0);
    ASSERT_TRUE(sent.sentAll) << sent.describe();
  }
  for (size_t i = 0; i < conns.size(); ++i) {
    for (size_t k = 1; k <= 3; ++k) {
      // Answers are read singly so that the log can be inspected right after each arrives. The
      // third request is the HEAD, hence the flag when k is 3.
      Exchange ex = conns[i].read(1, {k == 3});
      ASSERT_EQ(ex.responses.size(), 1u) << ex.describe();
      const std::string id = " id=" + std::to_string(requestId(i + 1, k)) + " ";
      // The log is read at once and not waited for, because waiting would hide a line that was
      // written after its answer. The count of 1 also rules out duplicates.
      EXPECT_EQ(server_->logLinesWith(id).size(), 1u)
          << "no line for" << id << "when its answer came\n"
          << server_->log();
    }
  }
}

TEST_F(SpineTest, RequestsArrivingInPiecesAndPeersLeavingEarly) {
  const std::string request = buildRequest(
      "POST", "/api/v1/ping", {"Content-Type: application/x-www-form-urlencoded"}, "a=1&b=2");
  {
    RawConnection conn = server_->connect();
    ASSERT_TRUE(conn.ok()) << conn.error();
    // Seven bytes at a time splits the request line, the header names and the body at arbitrary
    // points, so the parser has to keep its state between reads. The last piece may be shorter, as
    // substr stops at the end of the text.
    for (size_t at = 0; at < request.size(); at += 7) {
      Exchange sent = conn.exchange(request.substr(at, 7), 0);
      ASSERT_TRUE(sent.sentAll) << sent.describe();
      std::this_thread::sleep_for(2ms);  // spacing, so the server sees separate reads
    }
    Exchange ex = conn.read(1);
    ASSERT_EQ(ex.responses.size(), 1u) << ex.describe();
    EXPECT_EQ(ex.responses[0].body, kPong);
  }
  // Peers that leave inside the head, inside the body, or with nothing sent:
  // nothing is logged about them.
  std::vector<std::string> peers;
  // Twenty bytes end inside the request line, after "POST /api/v1/ping HT". Dropping the last
  // three bytes leaves "a=1&" of the seven-byte body. The empty string is a peer that connects and
  // leaves.
  for (const std::string& partial :
       {request.substr(0, 20), request.substr(0, request.size() - 3), std::string()}) {
    SCOPED_TRACE("sent " + std::to_string(partial.size()) + " bytes");
    RawConnection conn = server_->connect();
    ASSERT_TRUE(conn.ok()) << conn.error();
    // The address has to be taken while the socket is still connected. It is how the server's log
    // would name this peer, and the check at the end looks for it.
    peers.push_back(conn.localAddress());
    conn.exchange(partial, 0);
    // Closing only the sending side lets the server see the end of input while the test can still
    // read what it answers and notice its close.
    conn.shutdownWrite();
    Exchange ex = conn.readUntilClosed();
    EXPECT_TRUE(ex.closed) << ex.describe();
    // Both reactions are accepted: closing without a word, or a 400 for the incomplete request. A
    // 200 would mean that a cut-off request had been served.
    EXPECT_TRUE(ex.responses.empty() || ex.responses[0].status == 400) << ex.describe();
  }
  HttpResponse r = server_->get("/api/v1/ping");
  EXPECT_EQ(r.body, kPong);
  // Connection 5: one for the request in pieces, three for the peers that left, and then this one.
  // It shows that peers who send nothing take a number as well.
  const std::uint64_t id = requestId(5, 1);
  expectRequestLogLine(requestLogLine(*server_, id), id, "GET", "/api/v1/ping", 200);
  // Two lines in all, for the POST in pieces and the ping just made. The three peers added none.
  EXPECT_EQ(server_->logLinesWith(" id=").size(), 2u) << server_->log();
  for (const auto& peer : peers) {
    // Absence can only be observed for a limited time, so each peer gets a short wait for a line
    // that might still be written.
    auto line = lineNaming(*server_, peer, 300ms);
    EXPECT_FALSE(line.has_value()) << "a peer that went away is logged: " << *line;
  }
}

// ---- path normalisation and routing ----

TEST_F(SpineTest, NormalisedPathsAreRoutedExactly) {
  // The path serves both as the logged text and as the choice of route, so a case fails when the
  // two disagree.
  struct Case {
    std::string target;
    std::string path;  // as logged and routed
    bool ping;         // else the 404 answer
  };
  // Escapes are decoded before dot segments are removed: "/%61pi/v1/PING/../p%69%6E%67" becomes
  // "/api/v1/PING/../ping" and then "/api/v1/ping". For the same reason %2e acts as a dot and %2F
  // as a separator. Leading ".." stops at the root, a trailing "/." stays, a plus sign is not a
  // space, a lone % is kept, and letter case and a final slash both count.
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
  std::uint64_t connection = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Each get opens its own connection, so the counter has to be raised once per case, before the
    // id is used.
    ++connection;
    HttpResponse r = server_->get(c.target);
    if (c.ping) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, kPong);
      EXPECT_EQ(r.header("Content-Type").value_or(""), kPingType);
    } else if (c.path == "/") {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.header("Content-Type").value_or(""), kIndexType);
    } else {
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, "404");
    }
    // A path of "/" is the index page, so "/.." is served with 200 although its ping flag is
    // false.
    int status = c.ping || c.path == "/" ? 200 : 404;
    expectRequestLogLine(requestLogLine(*server_, requestId(connection, 1)),
                         requestId(connection, 1), "GET", c.path, status);
  }
}

// ---- the HTTP layer's limits and unparsable requests ----

// An answer of the HTTP layer itself: exact head, body, and a closed
// connection afterwards.
void expectLayerError(const Exchange& ex, const std::string& statusLine, const std::string& body) {
  ASSERT_EQ(ex.responses.size(), 1u) << ex.describe();
  const HttpResponse& r = ex.responses[0];
  // The false argument states that no cross-origin headers are expected, and "close" has to be the
  // last header of the answer.
  expectHead(r, statusLine, kDefaultType, body.size(), false, "close");
  EXPECT_EQ(r.body, body);
  EXPECT_TRUE(ex.closed) << "connection left open";
  EXPECT_TRUE(ex.leftover.empty()) << ex.leftover;
}

// Encodes total bytes as a chunked body ending in the zero-size chunk. For 4194305 bytes in pieces
// of 65536 it writes 64 chunks headed "10000" and one headed "1". A total of 0 gives only the
// terminator. The chunk size must be at least 1, or the loop would not advance.
std::string chunked(size_t total, size_t chunk) {
  std::string out;
  std::string piece(chunk, 'a');
  // Room enough for the largest 64-bit size: 16 hexadecimal digits, the line break and the
  // terminating zero come to 19 bytes.
  char size[32];
  for (size_t left = total; left > 0;) {
    size_t n = std::min(left, chunk);
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size;
    out.append(piece, 0, n);
    out += "\r\n";
    left -= n;
  }
  return out + "0\r\n\r\n";
}

struct LimitCase {
  std::string name;
  // The raw bytes, sent as they are. Many cases are malformed on purpose and so are written out by
  // hand.
  std::string request;
  std::string statusLine;  // of the HTTP layer's error answer
  std::string body;
  // Chooses how the test treats the log: true demands a line that names the peer, false demands
  // that none appears.
  bool logged = true;  // a failed connection is logged, except for an over-long header
};

std::vector<LimitCase> rejectedRequests() {
  // Used once as a header value and once inside the request line, so that both parts of a request
  // head are shown to be limited.
  const std::string big(5000, 'v');
  std::string manyHeaders;
  // Each header is only 54 or 55 bytes, but together they make 10 * 54 + 90 * 55 = 5490 bytes. The
  // limit therefore applies to the head as a whole and not to a single line.
  for (int i = 0; i < 100; ++i)
    manyHeaders += "X-Header-" + std::to_string(i) + ": " + std::string(40, 'h') + "\r\n";
  const size_t fiveMiB = 5 * 1024 * 1024;
  const size_t fourMiB = 4 * 1024 * 1024;
  // Bodies over the limit share this text and the 400 status with requests that cannot be parsed.
  // Only an over-long head has an answer of its own.
  const std::string parseError = "Error when parsing request";
  const std::string badRequest = "HTTP/1.1 400 Bad Request";
  return {
      {"one header of 5000 bytes", buildRequest("GET", "/api/v1/ping", {"X-Big: " + big}),
       "HTTP/1.1 431 Request Header Fields Too Large", "Too big request header", false},
      {"a hundred headers", "GET /api/v1/ping HTTP/1.1\r\nHost: x\r\n" + manyHeaders + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "Too big request header", false},
      {"request line of 5000 bytes", buildRequest("GET", "/api/v1/ping?q=" + big),
       "HTTP/1.1 431 Request Header Fields Too Large", "Too big request header", false},
      {"announced 5 MiB body",
       "POST /api/v1/ping HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(fiveMiB) +
           "\r\n\r\n" + std::string(fiveMiB, 'b'),
       badRequest, parseError},
      {"announced body one byte over 4 MiB",
       "POST /api/v1/ping HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(fourMiB + 1) +
           "\r\n\r\n" + std::string(fourMiB + 1, 'b'),
       badRequest, parseError},
      {"chunked body one byte over 4 MiB",
       "POST /api/v1/ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked(fourMiB + 1, 65536),
       badRequest, parseError},
      {"chunked 5 MiB body",
       "POST /api/v1/ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked(fiveMiB, 65536),
       badRequest, parseError},
      {"garbage request line", "GARBAGE\r\n\r\n", badRequest, parseError},
      {"request line without version", "GET /api/v1/ping\r\n\r\n", badRequest, parseError},
      {"request line with two spaces in the target", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n",
       badRequest, parseError},
      {"bad version", "GET / HTTP/x.1\r\nHost: x\r\n\r\n", badRequest, parseError},
      {"binary bytes", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03\r\n\r\n"),
       badRequest, parseError},
      {"header line without colon", "GET / HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n",
       badRequest, parseError},
      {"Content-Length not a number", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
       badRequest, parseError},
      {"bad chunk size",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", badRequest,
       parseError},
  };
}

TEST_F(SpineTest, OversizedAndUnparsableRequestsGetTheLayersAnswerAndNoLogLine) {
  const auto cases = rejectedRequests();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn = server_->connect();
    ASSERT_TRUE(conn.ok()) << conn.error();
    // Noted before the exchange, because the server closes the connection and the address is
    // needed afterwards to find the log line.
    const std::string peer = conn.localAddress();
    Exchange ex = conn.exchange(c.request, 2);  // a second answer would be a fault
    expectLayerError(ex, c.statusLine, c.body);
    // Request log lines are written before the answer goes out, so one for
    // this request would already be there.
    EXPECT_TRUE(server_->logLinesWith(" id=").empty()) << server_->log();
    // The HTTP layer's own line about the failed connection names both ends.
    auto line = lineNaming(*server_, peer, c.logged ? 10s : 300ms);
    if (c.logged) {
      ASSERT_TRUE(line.has_value()) << "no log line names " << peer << "\n" << server_->log();
      EXPECT_NE(line->find(server_->address()), std::string::npos) << *line;
      EXPECT_TRUE(logMessage(*line).has_value()) << *line;
    } else {
      EXPECT_FALSE(line.has_value()) << "an over-long header is logged: " << *line;
    }
  }
  // Every connection above took a number, so the next one is the one after.
  HttpResponse r = server_->get("/api/v1/ping");
  EXPECT_EQ(r.body, kPong);
  // With the 15 cases listed this is connection 16. Taking the number from the table's size keeps
  // it right when cases are added.
  const std::uint64_t id = requestId(cases.size() + 1, 1);
  expectRequestLogLine(requestLogLine(*server_, id), id, "GET", "/api/v1/ping", 200);
  EXPECT_EQ(server_->logLinesWith(" id=").size(), 1u) << server_->log();
}

TEST_F(SpineTest, RequestsWithinTheLimitsAreServed) {
  const size_t fourMiB = 4 * 1024 * 1024;
  std::string headers;
  // Fifty headers come to 10 * 54 + 40 * 55 = 2740 bytes, well below the head of about 5500 bytes
  // that the rejection test sends.
  for (int i = 0; i < 50; ++i)
    headers += "X-Header-" + std::to_string(i) + ": " + std::string(40, 'h') + "\r\n";
  // The bodies are exactly 4194304 bytes, one less than the smallest body that is refused, so the
  // two tests pin the limit from both sides. The chunked case shows that the framing around the
  // data is not counted.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"headers of about 3000 bytes",
       "GET /api/v1/ping HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n"},
      {"announced body of exactly 4 MiB",
       "POST /api/v1/ping HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(fourMiB) +
           "\r\n\r\n" + std::string(fourMiB, 'b')},
      {"chunked body of exactly 4 MiB",
       "POST /api/v1/ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked(fourMiB, 65536)},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    RawConnection conn = server_->connect();
    ASSERT_TRUE(conn.ok()) << conn.error();
    // A longer wait than usual, because two of the cases send 4 MiB. No HEAD flags are needed.
    Exchange ex = conn.exchange(request, 1, {}, 60s);
    ASSERT_EQ(ex.responses.size(), 1u) << ex.describe();
    EXPECT_EQ(ex.responses[0].status, 200);
    EXPECT_EQ(ex.responses[0].body, kPong);
    EXPECT_TRUE(ex.sentAll);
    // Still open for another request.
    ex = conn.exchange(buildRequest("GET", "/nope"), 1);
    ASSERT_EQ(ex.responses.size(), 1u) << ex.describe();
    EXPECT_EQ(ex.responses[0].status, 404);
  }
}

// ---- the command line ----

std::string usage(const std::string& program) {
  // Compared byte for byte with standard error, so the tabs, the line breaks and the final newline
  // all count. The program appears as the path with which it was started.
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

// For runs that are expected to end by themselves: printing, signing, or failing at start-up.
// Tests of a server that stays up use ServerProcess instead.
RunResult runServer(const std::vector<std::string>& args, const std::string& cwd = "") {
  std::vector<std::string> argv{serverBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o;
  o.cwd = cwd;
  // Bounds the wait when a server starts although the test expected it to exit.
  o.timeout = 30s;
  return runProgram(argv, o);
}

// The position of each entry matters: the group table below refers to entries by index, and the
// feed-back test replaces entry 0. Insertions have to be followed there.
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

TEST(SpineCommandLine, PrintDefaultConfigWritesTheDefaultText) {
  RunResult r = runServer({"-print-default-config"});
  ASSERT_EQ(r.exitStatus, 0) << r.describe();
  EXPECT_EQ(r.err, "");
  const std::string& text = r.out;
  ASSERT_FALSE(text.empty());
  // Together with the next two checks this makes splitting at empty lines exact: no group can be
  // empty, at either end or between two others.
  EXPECT_NE(text.back(), '\n') << "the text ends without a line break";
  EXPECT_EQ(text.find("\n\n\n"), std::string::npos);
  EXPECT_NE(text.front(), '\n');

  // Groups separated by one empty line: the three-line header, then one group
  // per setting (the two secret keys share one), each holding comments and
  // its assignments, in the documented order.
  std::vector<std::string> groups;
  // Each round takes the text from start up to the next empty line. When there is none, the rest
  // becomes the last group and the loop ends. Text "a\n\nb" gives "a", then start is 3, then "b".
  for (size_t start = 0;;) {
    size_t sep = text.find("\n\n", start);
    groups.push_back(
        text.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
    if (sep == std::string::npos) break;
    start = sep + 2;
  }
  // Eleven groups for eleven settings: the header has no assignment, and the two secret keys share
  // a group.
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
  ASSERT_EQ(groups.size(), wanted.size()) << text;
  for (size_t g = 0; g < groups.size(); ++g) {
    SCOPED_TRACE("group " + std::to_string(g) + ":\n" + groups[g]);
    std::vector<std::string> assignments;
    size_t comments = 0;
    // Lines that do not begin with # count as assignments, whatever they hold. An unexpected or
    // commented-out setting therefore shows up in the comparison below.
    for (const auto& line : splitLines(groups[g])) {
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

TEST(SpineCommandLine, DefaultTextFedBackAsConfigurationStartsTheServer) {
  RunResult printed = runServer({"-print-default-config"});
  ASSERT_EQ(printed.exitStatus, 0) << printed.describe();
  std::string config = printed.out;
  const std::string from = kDefaultAssignments[0];
  size_t at = config.find(from);
  ASSERT_NE(at, std::string::npos);
  // The default port may be in use on the machine, so the address is changed to one with the
  // placeholder that the harness replaces with a port of its own. The rest of the text is used
  // untouched.
  config.replace(at, from.size(), R"(listen_address = "127.0.0.1:@PORT@")");
  TempDir dir;
  ServerProcess server(dir, config);
  ASSERT_TRUE(server.started()) << server.startFailure();
  // Shows that the printed text contains only keys that the loader knows.
  EXPECT_TRUE(server.logLinesWith("unknown config key").empty()) << server.log();
  EXPECT_EQ(server.get("/api/v1/ping").body, kPong);
}

TEST(SpineCommandLine, PrintDefaultConfigOptionForms) {
  TempDir dir;
  // This path tells the two outcomes apart. Printing ends the program before the file is opened,
  // with exit status 0. Otherwise the file is read, is missing, and the status is 1.
  const std::string missing = dir.file("missing.toml");
  const std::string defaultText = runServer({"-print-default-config"}).out;
  ASSERT_FALSE(defaultText.empty());
  struct Case {
    std::vector<std::string> args;  // after "-config <missing file>"
    bool prints;
  };
  // A value is taken only after an equals sign, so a separate "false" does not switch the option
  // off. When the option is repeated the last one counts, and printing takes precedence over
  // signing.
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
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string joined;
    for (const auto& a : args) joined += " " + a;
    SCOPED_TRACE(joined);
    RunResult r = runServer(args);
    if (c.prints) {
      EXPECT_EQ(r.exitStatus, 0) << r.describe();
      // Compared with the text of the plain form, so each accepted spelling must print exactly the
      // same bytes.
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

TEST(SpineCommandLine, UsageAndCommandLineErrors) {
  const std::string program = serverBinary();
  struct Case {
    std::vector<std::string> args;
    std::string message;  // before the usage listing
    int exitStatus;
  };
  // Arguments are handled from left to right and the first decisive one ends the run: "-h -x"
  // shows the help with status 0, while "-x -h" is an error with status 2. An unknown option is
  // named with a single dash and without its value, but bad syntax is quoted as it was typed.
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
    // The listing goes to standard error even when help was asked for, and standard output stays
    // empty.
    EXPECT_EQ(r.err, c.message + usage(program));
    EXPECT_EQ(r.out, "");
  }
}

TEST(SpineCommandLine, ConfigTakesTheNextArgumentWhateverItLooksLike) {
  TempDir dir;
  // "-x" becomes the configuration path, relative to the working directory.
  RunResult r = runServer({"-config", "-x"}, dir.path());
  EXPECT_EQ(r.exitStatus, 1) << r.describe();
  EXPECT_NE(r.err.find("unable to read configuration: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("flag provided but not defined"), std::string::npos) << r.err;

  // With a file of that name, it is the configuration.
  const int port = freePort();
  // The unknown key has two uses: its message proves that this very file was read, and it makes
  // the program exit instead of staying up as a server.
  dir.write("-x", "listen_address = \"127.0.0.1:" + std::to_string(port) + "\"\nbogus_key = 1\n");
  r = runServer({"-config", "-x"}, dir.path());
  EXPECT_EQ(r.exitStatus, 1) << r.describe();
  EXPECT_NE(r.err.find("unknown config key: bogus_key"), std::string::npos) << r.err;
}

TEST(SpineCommandLine, ArgumentFormsThatStartTheServer) {
  // Parsing stops at the first argument that is not an option, at "--" and at a lone "-", so the
  // "-x" after them is not rejected. Of two -config options the last is used and the first file is
  // not opened. An empty -sign-query counts as not given.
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
    TempDir dir;
    ServerProcess server(dir, ServerOptions{"", args});
    ASSERT_TRUE(server.started()) << server.startFailure();
    EXPECT_TRUE(server.waitForLogLine("listening on " + server.address()).has_value())
        << server.log();
    EXPECT_EQ(server.get("/api/v1/ping").body, kPong);
    EXPECT_EQ(server.stdoutText(), "");
  }
}

TEST(SpineCommandLine, WithoutOptionsTheServerUsesTheDefaultAddress) {
  TempDir dir;
  // Started directly and without arguments, since ServerProcess would supply a configuration. The
  // fresh directory is the working directory.
  ChildProcess child({serverBinary()}, dir.file("out"), dir.file("err"), dir.path());
  ASSERT_TRUE(child.started()) << child.startError();
  // The line comes before the listener opens, so it is written even when
  // something else holds the default port on this machine.
  auto line = child.waitForStderrLine("listening on", 30s);
  ASSERT_TRUE(line.has_value()) << child.stderrText();
  EXPECT_TRUE(std::regex_match(
      *line, std::regex(std::string("^") + kLogPrefixPattern + "listening on localhost:9191$")))
      << *line;
}

// ---- start-up failures ----

TEST(SpineStartUp, ListenAddressForms) {
  for (const std::string address : {"127.0.0.1:@PORT@", "localhost:@PORT@", ":@PORT@"}) {
    SCOPED_TRACE(address);
    TempDir dir;
    ServerProcess server(dir, "listen_address = \"" + address + "\"\n");
    ASSERT_TRUE(server.started()) << server.startFailure();
    // The log must show the address as configured and not as resolved. For ":@PORT@" the text
    // before the @ is ":", so with port 40123 the line ends in ":40123".
    std::string shown = address.substr(0, address.find('@')) + std::to_string(server.port());
    auto line = server.waitForLogLine("listening on ");
    ASSERT_TRUE(line.has_value());
    EXPECT_TRUE(line->ends_with(" listening on " + shown)) << *line;
    EXPECT_EQ(server.get("/api/v1/ping").body, kPong);
  }
}

TEST(SpineStartUp, UnusableListenAddressEndsAfterTheListeningLine) {
  // Keeps its port occupied for the whole test, so that the first address fails because it is in
  // use.
  HeldPort busy;
  // The free port in the IPv6 case rules out a clash as the cause of its failure. An address
  // without a port fails as well. Taken modulo 65536, the last three ports would be 0, 34463 and
  // 40001, which could be opened by mistake.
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
    // Only the last two lines are fixed, the listening line and then the fatal one. Earlier lines
    // are allowed.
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
  struct Case {
    int limit;
    bool serves;
  };
  // Where the low limits run out depends on the descriptors inherited.
  const std::string fatal = "(unable to spawn rrdtool remote control|error in ListenAndServe)";
  const std::vector<Case> cases = {{5, false}, {8, false}, {32, true}, {64, true}};
  const std::string prefix = std::string("^") + kLogPrefixPattern;
  for (const auto& c : cases) {
    SCOPED_TRACE("ulimit -n " + std::to_string(c.limit));
    TempDir dir;
    // Read before TARVEX_BINARY is changed further down, so that the wrapper runs the real program
    // and not itself, and so that the variable can be set back.
    std::string real = serverBinary();
    // The limit set in the shell carries over through exec, which also replaces the shell, so the
    // harness deals with the server process directly. Status 99 separates a limit that could not
    // be set from the status 1 that the test expects.
    std::string wrapper =
        dir.write("limited",
                  // Descriptors that the test runner leaked to us would eat into the
                  // limit, so the wrapper closes them first.
                  "#!/bin/sh\nfor fd in 3 4 5 6 7 8 9; do eval \"exec $fd>&-\"; done\nulimit -n " +
                      std::to_string(c.limit) + " || exit 99\nexec '" + real + "' \"$@\"\n",
                  0755);
    if (!c.serves) {
      std::string config = dir.write(
          "c.toml", "listen_address = \"127.0.0.1:" + std::to_string(freePort()) + "\"\n");
      RunOptions o;
      o.timeout = 30s;
      RunResult r = runProgram({wrapper, "-config", config}, o);
      // An exit with status 1 and a dated message is what counts as a clean failure. A process
      // ended by a signal would not meet this.
      EXPECT_EQ(r.exitStatus, 1) << r.describe();
      auto lines = splitLines(r.err);
      ASSERT_FALSE(lines.empty()) << r.describe();
      EXPECT_TRUE(std::regex_match(lines.back(), std::regex(prefix + fatal + ": .+$")))
          << lines.back();
      continue;
    }
    ::setenv("TARVEX_BINARY", wrapper.c_str(), 1);
    // The variable points at the wrapper only while this constructor runs. ServerProcess is
    // thereby started with the limit, and the next round finds the real path again.
    ServerProcess server(dir);
    ::setenv("TARVEX_BINARY", real.c_str(), 1);
    ASSERT_TRUE(server.started()) << server.startFailure();
    EXPECT_EQ(server.get("/api/v1/ping").body, kPong) << server.log();
    // A ping alone would not touch rrdtool. Exporting from a real file shows that the limit also
    // leaves enough descriptors for the pool's work.
    const std::string rrd = dir.file("a.rrd");
    ASSERT_TRUE(makeRrd(rrd));
    HttpResponse x = server.get("/api/v1/xport?start=1700000000&end=1700004000&xport=" +
                                percentEncode("DEF:a=" + rrd + ":in:AVERAGE XPORT:a"));
    EXPECT_EQ(x.status, 200) << x.body << server.log();
    EXPECT_TRUE(server.alive()) << server.log();
  }
}

TEST(SpineStartUp, UnreadableOrInvalidConfigurationEndsStartUp) {
  struct Case {
    std::string name;
    std::string config;   // written after a valid listen_address line
    // Empty for the cases where only a non-empty reason is required, because a TOML problem is
    // described in other words than the duration errors.
    std::string message;  // exact text after "unable to read configuration: "; empty: any text
  };
  // A duration given as another TOML type is first turned into text and then parsed as a duration.
  // The number 60 therefore fails for its missing unit, and 1.5 appears as "1.500000".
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
    // A single line means that start-up stopped at the configuration, before the listening line.
    ASSERT_EQ(lines.size(), 1u) << r.err;
    // Without a date and time the raw line is put into the message, so the comparison fails and
    // shows what was printed.
    std::string message = logMessage(lines[0]).value_or("(no log line: " + lines[0] + ")");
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
  // The two paths fail at different steps. The missing file cannot be opened, whereas a directory
  // opens and then cannot be read, so the messages start with "open" and "read".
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

TEST(SpineStartUp, UnknownKeysAreReportedInFileOrderThenStartUpAborts) {
  TempDir dir;
  // RRDTOOL_COMMAND is missing from the expected messages, so a known key is accepted in capitals.
  // The table is reported before the key inside it, and that key carries the table's name although
  // listen_address is valid at the top level.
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
  ASSERT_EQ(lines.size(), messages.size()) << r.err;
  // The position is compared as well as the text, so all unknown keys are listed in file order
  // before the one line that ends start-up.
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(logMessage(lines[i]).value_or(lines[i]), messages[i]);
}

TEST(SpineStartUp, UnreadableSecretFileEndsStartUpWithAPlainMessage) {
  TempDir dir;
  // A path that does not exist and one that is a directory, so that both opening and reading fail
  // once.
  for (const std::string& secret : {dir.file("missing-secret"), dir.path()}) {
    SCOPED_TRACE(secret);
    // An inline secret is set as well, to show that the server does not fall back on it when the
    // file cannot be loaded.
    std::string config =
        dir.write("c.toml", "listen_address = \"127.0.0.1:" + std::to_string(freePort()) +
                                "\"\nsigned_query_secret = \"inline\"\n"
                                "signed_query_secret_file = \"" +
                                secret + "\"\n");
    RunResult r = runServer({"-config", config});
    EXPECT_EQ(r.exitStatus, 1) << r.describe();
    EXPECT_EQ(r.out, "");
    const std::string prefix = "unable to load config: unable to load signed_query_secret_file: ";
    // The text has to start right at the first byte, so this message carries no date and time,
    // unlike the configuration errors.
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
  ASSERT_TRUE(addHtpasswdUser(passwords, "alice", "alice pass", HtpasswdScheme::bcrypt));
  const std::string pw = "basic_auth_htpasswd_file = \"" + passwords + "\"\n";
  auto file = [](const std::string& path) {
    return "signed_query_secret_file = \"" + path + "\"\n";
  };
  // The part common to all warnings. The words about open access are added only in the cases that
  // have no password file.
  const std::string off = "signed_query_secret_file " + empty + " is empty: signed queries are off";
  struct Case {
    std::string name;
    std::string config;
    std::optional<std::string> warning;
    // Shows what the set-up really enforces: 401 where a password file asks for credentials, 403
    // where a secret demands a signature, and 200 where neither applies.
    int plainPing;  // the status of an unsigned ping without credentials
  };
  // An empty file replaces the inline secret instead of leaving it in force, so that case answers
  // 200 and not 403. With a password file the server stays closed, and its warning therefore ends
  // after "off".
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
    ASSERT_TRUE(server.waitForLogLine("listening on " + server.address()).has_value())
        << server.log();
    std::vector<std::string> startUp;
    // Collects the messages up to and including the listening line. The wait above guarantees that
    // the line is there, and anything logged later is of no interest.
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

    // Run with the running server's own configuration. It succeeds while that address is taken,
    // because signing ends before a listener is opened, and the empty standard error shows that
    // the warning is left out in this mode.
    RunResult signedMode = runServer({"-config", server.configPath(), "-sign-query", "/p?a=1"});
    EXPECT_EQ(signedMode.exitStatus, 0) << signedMode.describe();
    EXPECT_EQ(signedMode.err, "");
    // The search is for the full path of the file with bytes. The path of the empty file does not
    // contain it, because there "secret" follows a hyphen and not the directory separator.
    const std::string key = c.config.find(secret) != std::string::npos ? "s3cret" : "";
    EXPECT_EQ(signedMode.out, "/p?" + signQuery(key, "/p", "a=1"));
  }
}

// Negative durations load as written; the pool's start-up step, which cannot
// use them, refuses them. Signing still works with such a file, since it
// comes before the pool.
TEST(SpineStartUp, NegativePoolDurationsAreRefusedAtThePoolStep) {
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
    // The only line is the pool's failure. The listening line is absent, so the pool is set up
    // before the address is announced.
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(logMessage(lines[0]).value_or(lines[0]),
              "unable to spawn rrdtool remote control: " + cause);

    RunResult signedMode = runServer({"-config", path, "-sign-query", "/p?a=1"});
    EXPECT_EQ(signedMode.exitStatus, 0) << signedMode.describe();
    // The signature is appended as the last parameter. Only its presence is checked, as the test
    // is about signing being reached at all with such a file.
    EXPECT_TRUE(signedMode.out.starts_with("/p?a=1&s=")) << signedMode.out;
  }
}

}  // namespace
}  // namespace tarvex::e2e
