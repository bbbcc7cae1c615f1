// End-to-end tests of the server spine's connections over raw loopback
// sockets: persistent connections, pipelining, interim answers, many
// connections at once, requests arriving in pieces, and the HTTP layer's
// limits and answers to unparsable requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness/spine.hpp"

namespace tarvex::e2e {
namespace {

// ---- persistent connections ----

struct PersistenceCase {
  // Goes into the trace, so a failed check inside the loop names the row it belongs to.
  std::string name;
  std::string version;
  std::vector<std::string> headers;
  // Passed to expectHead as it stands; nullopt is used in the rows where a persistent HTTP/1.1
  // connection is not announced.
  std::optional<std::string> connectionHeader;  // in the response
  // When true, the connection is read to its end after the first answer and the second request is
  // not sent.
  bool closes;
};

// Each row opens its own connection and sends the same headers and version with both requests,
// since persistence is decided anew for each request. The rows cover the two defaults, open for
// 1.1 and closed for 1.0, and the header that turns each of them around.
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
    // The two targets differ in status, type and body, so a repeated first answer could not pass
    // for the second.
    for (const char* target : {"/api/v1/ping", "/nope"}) {
      Exchange ex = conn.exchange(buildRequest("GET", target, c.headers, {}, c.version), 1);
      ASSERT_EQ(ex.responses.size(), 1u) << ex.describe();
      const HttpResponse& r = ex.responses[0];
      bool ping = std::string(target) == "/api/v1/ping";
      // The status line says HTTP/1.1 for HTTP/1.0 requests too. The numbers are the body lengths:
      // 6 for the ping answer and 3 for the text "404".
      expectHead(r, ping ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found",
                 ping ? kPingType : kDefaultType, ping ? 6 : 3, true, c.connectionHeader);
      EXPECT_EQ(r.body, ping ? kPong : "404");
      if (c.closes) {
        // Reading on to the end shows two things: the server really closes after announcing it,
        // and no stray bytes follow the answer.
        Exchange rest = conn.readUntilClosed();
        EXPECT_TRUE(rest.closed) << "connection left open: " << rest.describe();
        EXPECT_TRUE(rest.responses.empty() && rest.leftover.empty()) << rest.describe();
        break;  // the second request proves persistence only
      }
    }
  }
}

// Six requests go out in one write, before any answer is read. They differ in method, target or
// body, so that an answer in the wrong place shows up in the checks by index.
TEST_F(SpineTest, PipelinedRequestsAreAnsweredInOrder) {
  RawConnection conn = server_->connect();
  ASSERT_TRUE(conn.ok()) << conn.error();
  const std::string batch =
      buildRequest("GET", "/api/v1/ping") + buildRequest("HEAD", "/api/v1/ping") +
      buildRequest("GET", "/nope") + buildRequest("OPTIONS", "/x") +
      buildRequest("POST", "/api/v1/ping", {"Content-Type: text/plain"}, "body bytes") +
      buildRequest("GET", "/");
  // The flags mark the second answer as one to HEAD. It announces Content-Length 6 but carries no
  // body, so a reader that did not know this would take six bytes of the next answer for it.
  Exchange ex = conn.exchange(batch, 6, {false, true, false, false, false, false});
  ASSERT_EQ(ex.responses.size(), 6u) << ex.describe();
  EXPECT_EQ(ex.responses[0].body, kPong);
  EXPECT_EQ(ex.responses[1].status, 200);
  EXPECT_EQ(ex.responses[1].header("Content-Length").value_or(""), "6");
  EXPECT_EQ(ex.responses[1].body, "");
  EXPECT_EQ(ex.responses[2].status, 404);
  EXPECT_EQ(ex.responses[2].body, "404");
  EXPECT_EQ(ex.responses[3].status, 200);
  // OPTIONS is answered with 200 even for the unknown path /x, and without a Content-Type.
  EXPECT_FALSE(ex.responses[3].header("Content-Type").has_value());
  EXPECT_EQ(ex.responses[4].body, kPong);
  EXPECT_EQ(ex.responses[5].header("Content-Type").value_or(""), kIndexType);
  EXPECT_TRUE(ex.leftover.empty()) << ex.leftover;
  // None of the six requests asks for a close, so the connection has to outlast the batch.
  EXPECT_FALSE(ex.closed);

  const std::vector<std::pair<std::string, std::string>> logged = {
      {"GET", "/api/v1/ping"}, {"HEAD", "/api/v1/ping"}, {"GET", "/nope"},
      {"OPTIONS", "/x"},       {"POST", "/api/v1/ping"}, {"GET", "/"}};
  // Runs parallel to the list above: entry i of both describes request i + 1 of the connection.
  const std::vector<int> statuses = {200, 200, 404, 200, 200, 200};
  for (size_t i = 0; i < logged.size(); ++i)
    expectRequestLogLine(requestLogLine(*server_, requestId(1, i + 1)), requestId(1, i + 1),
                         logged[i].first, logged[i].second, statuses[i]);
  auto lines = server_->logLinesWith(" id=");
  // The exact count rules out extra lines and is needed before the loop below indexes by position.
  ASSERT_EQ(lines.size(), 6u);
  for (size_t i = 0; i < lines.size(); ++i)  // one request after another, so in order
    EXPECT_NE(lines[i].find(" id=" + std::to_string(requestId(1, i + 1)) + " "), std::string::npos)
        << lines[i];

  // The connection is still usable afterwards.
  ex = conn.exchange(buildRequest("GET", "/api/v1/ping"), 1);
  ASSERT_EQ(ex.responses.size(), 1u) << ex.describe();
  EXPECT_EQ(ex.responses[0].body, kPong);
}

// The close sits on the middle request, so the batch shows both sides: what comes before it is
// answered as usual, what comes after it is dropped although its bytes were already sent.
TEST_F(SpineTest, PipelinedRequestsAfterConnectionCloseAreNotAnswered) {
  RawConnection conn = server_->connect();
  ASSERT_TRUE(conn.ok()) << conn.error();
  const std::string batch = buildRequest("GET", "/api/v1/ping") +
                            buildRequest("GET", "/api/v1/ping", {"Connection: close"}) +
                            buildRequest("GET", "/nope");
  // Three answers are asked for although two are right; asking for two could leave a wrong third
  // one unread.
  Exchange ex = conn.exchange(batch, 3);
  ASSERT_EQ(ex.responses.size(), 2u) << ex.describe();
  EXPECT_TRUE(ex.closed);
  // Only the answer that ends the connection announces the close, not the one before it.
  EXPECT_FALSE(ex.responses[0].header("Connection").has_value());
  EXPECT_EQ(ex.responses[1].header("Connection").value_or(""), "close");
  EXPECT_TRUE(ex.leftover.empty()) << ex.leftover;
  // A missing answer alone could mean that it was lost on the way out; the missing log line shows
  // that the request was not handled at all.
  EXPECT_TRUE(server_->logLinesWith("path=/nope").empty()) << server_->log();
}

// Two exchanges on one connection: the head alone has to bring the 100 answer, then the body alone
// has to bring the final one. Sending both together would not show that the interim answer came
// first.
TEST_F(SpineTest, ExpectContinueGetsInterimAnswerBeforeTheBodyIsSent) {
  RawConnection conn = server_->connect();
  ASSERT_TRUE(conn.ok()) << conn.error();
  const std::string body = "graph=a+b&start=now-1h";
  // Written out by hand because the head must announce a body that is held back, here 22 bytes.
  const std::string head =
      "POST /api/v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nExpect: 100-continue\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  Exchange interim = conn.exchange(head, 1);
  ASSERT_EQ(interim.responses.size(), 1u) << interim.describe();
  EXPECT_EQ(interim.responses[0].statusLine, "HTTP/1.1 100 Continue");
  EXPECT_TRUE(interim.leftover.empty()) << interim.leftover;
  // From here on only the 22 body bytes are sent; the server has to join them to the head it
  // already holds.
  Exchange final = conn.exchange(body, 1);
  ASSERT_EQ(final.responses.size(), 1u) << final.describe();
  expectHead(final.responses[0], "HTTP/1.1 200 OK", kPingType, 6, true, std::nullopt);
  EXPECT_EQ(final.responses[0].body, kPong);
  // The interim answer does not count as a request: the id is still that of the first request on
  // the first connection.
  expectRequestLogLine(requestLogLine(*server_, requestId(1, 1)), requestId(1, 1), "POST",
                       "/api/v1/ping", 200);
}

// Sending and reading are split into two loops, so that all 32 requests are out before the first
// answer is read. The idle connection is opened first and used last, so it stays silent through
// the whole test.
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
    // Asking for 0 answers makes this a plain send; the answer is picked up by read in the next
    // loop.
    Exchange sent = c.exchange(buildRequest("GET", "/api/v1/ping"), 0);
    ASSERT_TRUE(sent.sentAll) << sent.describe();
  }
  for (auto& c : many) {
    Exchange ex = c.read(1);
    ASSERT_EQ(ex.responses.size(), 1u) << ex.describe();
    EXPECT_EQ(ex.responses[0].body, kPong);
  }
  Exchange late = idle.exchange(buildRequest("GET", "/api/v1/ping"), 1);
  ASSERT_EQ(late.responses.size(), 1u) << late.describe();
  EXPECT_EQ(late.responses[0].body, kPong);
}

// Many connections' requests answered in the same rounds: when an answer
// arrives, the log line of its request has been written already.
TEST_F(SpineTest, EveryAnswerFollowsItsRequestsLogLine) {
  // The position in this vector matters: conns[i] is taken to be connection number i + 1 in the
  // request ids, so nothing else may connect to the server before or between these.
  std::vector<RawConnection> conns;
  for (int i = 0; i < 32; ++i) {
    conns.push_back(server_->connect());
    ASSERT_TRUE(conns.back().ok()) << conns.back().error();
  }
  const std::string three = buildRequest("GET", "/api/v1/ping") + buildRequest("GET", "/nope") +
                            buildRequest("HEAD", "/api/v1/ping");
  for (auto& c : conns) {
    Exchange sent = c.exchange(three, 0);
    ASSERT_TRUE(sent.sentAll) << sent.describe();
  }
  for (size_t i = 0; i < conns.size(); ++i) {
    for (size_t k = 1; k <= 3; ++k) {
      // Answers are read one at a time so that the log is looked at straight after each of them.
      // The third request is the HEAD, hence the flag for k == 3.
      Exchange ex = conns[i].read(1, {k == 3});
      ASSERT_EQ(ex.responses.size(), 1u) << ex.describe();
      // The spaces on both sides keep a short id from matching as part of a longer one.
      const std::string id = " id=" + std::to_string(requestId(i + 1, k)) + " ";
      // Looked up without waiting: a line written only after the answer must count as a failure
      // here. A size of 1 also rules out a line written twice.
      EXPECT_EQ(server_->logLinesWith(id).size(), 1u)
          << "no line for" << id << "when its answer came\n"
          << server_->log();
    }
  }
}

// The order of connections matters for the ids at the end: number 1 sends its request in pieces, 2
// to 4 leave early, and 5 is the closing ping.
TEST_F(SpineTest, RequestsArrivingInPiecesAndPeersLeavingEarly) {
  const std::string request = buildRequest(
      "POST", "/api/v1/ping", {"Content-Type: application/x-www-form-urlencoded"}, "a=1&b=2");
  {
    RawConnection conn = server_->connect();
    ASSERT_TRUE(conn.ok()) << conn.error();
    // Seven bytes at a time cut across the parts of the request; the first piece is "POST /a". The
    // parser has to keep its state between reads, in the head as well as in the body.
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
  // The first entry stops at "POST /api/v1/ping HT", inside the request line. The second lacks the
  // last three bytes, so the body ends after "a=1&" although seven bytes were announced. The third
  // sends nothing.
  for (const std::string& partial :
       {request.substr(0, 20), request.substr(0, request.size() - 3), std::string()}) {
    SCOPED_TRACE("sent " + std::to_string(partial.size()) + " bytes");
    RawConnection conn = server_->connect();
    ASSERT_TRUE(conn.ok()) << conn.error();
    // Taken while the socket is open; after the loop it is the only means of finding this peer in
    // the log.
    peers.push_back(conn.localAddress());
    conn.exchange(partial, 0);
    // Closes the sending side only, so the server sees the end of input while an answer could
    // still be read.
    conn.shutdownWrite();
    Exchange ex = conn.readUntilClosed();
    EXPECT_TRUE(ex.closed) << ex.describe();
    // Both silence and a 400 are accepted; what matters is that the server closes and gives no
    // ordinary answer.
    EXPECT_TRUE(ex.responses.empty() || ex.responses[0].status == 400) << ex.describe();
  }
  HttpResponse r = server_->get("/api/v1/ping");
  EXPECT_EQ(r.body, kPong);
  const std::uint64_t id = requestId(5, 1);
  expectRequestLogLine(requestLogLine(*server_, id), id, "GET", "/api/v1/ping", 200);
  // Two lines: the POST that came in pieces and the ping just sent.
  EXPECT_EQ(server_->logLinesWith(" id=").size(), 2u) << server_->log();
  for (const auto& peer : peers) {
    // Absence can only be shown by waiting, so the wait is kept short; it is paid in full for each
    // of the three peers when all is well.
    auto line = lineNaming(*server_, peer, 300ms);
    EXPECT_FALSE(line.has_value()) << "a peer that went away is logged: " << *line;
  }
}

// ---- the HTTP layer's limits and unparsable requests ----

// An answer of the HTTP layer itself: exact head, body, and a closed
// connection afterwards.
void expectLayerError(const Exchange& ex, const std::string& statusLine, const std::string& body) {
  // A fatal check in a helper leaves only the helper, not the test that called it. It guards the
  // access to responses[0] below.
  ASSERT_EQ(ex.responses.size(), 1u) << ex.describe();
  const HttpResponse& r = ex.responses[0];
  expectHead(r, statusLine, kDefaultType, body.size(), false, "close");
  EXPECT_EQ(r.body, body);
  EXPECT_TRUE(ex.closed) << "connection left open";
  EXPECT_TRUE(ex.leftover.empty()) << ex.leftover;
}

// Encodes total bytes of 'a' as a chunked body, with chunks of the given size and a shorter last
// one. For 4194305 bytes in chunks of 65536 that is 64 chunks headed "10000" and one headed "1".
// The chunk size must not be 0, or the loop would not end; a total of 0 gives just the closing
// chunk.
std::string chunked(size_t total, size_t chunk) {
  std::string out;
  std::string piece(chunk, 'a');
  // Room enough for any 64-bit size: 16 hex digits, the line break and the final null make 19
  // bytes.
  char size[32];
  for (size_t left = total; left > 0;) {
    size_t n = std::min(left, chunk);
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size;
    out.append(piece, 0, n);
    out += "\r\n";
    left -= n;
  }
  // The chunk of size zero ends the body, and the empty line after it says that no trailer fields
  // follow.
  return out + "0\r\n\r\n";
}

struct LimitCase {
  std::string name;
  std::string request;
  std::string statusLine;  // of the HTTP layer's error answer
  std::string body;
  bool logged = true;  // a failed connection is logged, except for an over-long header
};

// Builds the requests that must be refused. Sizes are tested on both forms of body, announced and
// chunked, because a chunked body gives no total in advance and its limit can only be noticed
// while reading.
std::vector<LimitCase> rejectedRequests() {
  const std::string big(5000, 'v');
  std::string manyHeaders;
  // Each header here is small, at most 55 bytes, but together they come to 5490, so this row tests
  // the size of the whole head and not that of one field.
  for (int i = 0; i < 100; ++i)
    manyHeaders += "X-Header-" + std::to_string(i) + ": " + std::string(40, 'h') + "\r\n";
  const size_t fiveMiB = 5 * 1024 * 1024;
  const size_t fourMiB = 4 * 1024 * 1024;
  const std::string parseError = "Error when parsing request";
  const std::string badRequest = "HTTP/1.1 400 Bad Request";
  // Only the three rows with an over-long head switch logging off in their last value; the others
  // leave it out and get the default, true.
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

// All rows run against one server, so each also shows that the refusals before it left the server
// able to answer.
TEST_F(SpineTest, OversizedAndUnparsableRequestsGetTheLayersAnswerAndNoLogLine) {
  const auto cases = rejectedRequests();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn = server_->connect();
    ASSERT_TRUE(conn.ok()) << conn.error();
    // The client's own address is what tells this connection's log line from those of the earlier
    // rows.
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
      // The peer was found by the lookup; this checks that the server's end stands in the same
      // line.
      EXPECT_NE(line->find(server_->address()), std::string::npos) << *line;
      EXPECT_TRUE(logMessage(*line).has_value()) << *line;
    } else {
      EXPECT_FALSE(line.has_value()) << "an over-long header is logged: " << *line;
    }
  }
  // Every connection above took a number, so the next one is the one after.
  HttpResponse r = server_->get("/api/v1/ping");
  EXPECT_EQ(r.body, kPong);
  // With 15 rows, each on its own connection, the ping is request 1 of connection 16.
  const std::uint64_t id = requestId(cases.size() + 1, 1);
  expectRequestLogLine(requestLogLine(*server_, id), id, "GET", "/api/v1/ping", 200);
  // Counted once more at the end, so that a request line written late for one of the refused
  // requests is caught as well.
  EXPECT_EQ(server_->logLinesWith(" id=").size(), 1u) << server_->log();
}

// The counterpart to the refused sizes: a body of 4194304 bytes is served, while one more byte is
// refused there. Changing the limit means changing both tests.
TEST_F(SpineTest, RequestsWithinTheLimitsAreServed) {
  const size_t fourMiB = 4 * 1024 * 1024;
  std::string headers;
  // Half as many headers as in the refused row: 2740 bytes, or 2778 with the request line, the
  // host and the empty line.
  for (int i = 0; i < 50; ++i)
    headers += "X-Header-" + std::to_string(i) + ": " + std::string(40, 'h') + "\r\n";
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
    // The longer timeout leaves room for sending 4 MiB on a slow machine.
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

}  // namespace
}  // namespace tarvex::e2e
