// Malformed HTTP in bulk against the built server: bad request lines and
// versions, bad header syntax, conflicting lengths and codings, chunk-size
// garbage, oversized headers and framing, NUL, control and non-UTF-8 bytes in
// paths and queries, odd line ends and absurd methods. Each request gets
// exactly the answer the HTTP layer owes it: 431 "Too big request header",
// 400 "Error when parsing request" (both closing the connection), or the
// normal answer when the request is in fact valid, in which case a request
// pipelined behind it is answered too, which proves its framing was read
// right. After every case a new connection is served.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/harness.hpp"

namespace tarvex::e2e {
namespace {

const std::string kPing = "GET /api/v1/ping HTTP/1.1\r\nHost: x\r\n\r\n";

enum class Want {
  tooBig,      // 431 "Too big request header", connection closed
  unparsable,  // 400 "Error when parsing request", connection closed
  served,      // the normal answer below; the connection stays open
};

struct Case {
  std::string name;
  std::string request;
  Want want;
  // For served requests: the exact status line, and the body and content
  // type where they are checked.
  std::string statusLine;
  std::optional<std::string> body;
  std::optional<std::string> contentType;
};

Case served(std::string name, std::string request, std::string statusLine = "HTTP/1.1 200 OK",
            std::optional<std::string> body = kPong,
            std::optional<std::string> contentType = "text/json; charset=utf8") {
  return {std::move(name),       std::move(request), Want::served,
          std::move(statusLine), std::move(body),    std::move(contentType)};
}
Case unparsable(std::string name, std::string request) {
  return {std::move(name), std::move(request), Want::unparsable, "", std::nullopt, std::nullopt};
}
Case tooBig(std::string name, std::string request) {
  return {std::move(name), std::move(request), Want::tooBig, "", std::nullopt, std::nullopt};
}

// A POST to the ping endpoint with these header lines and this body.
std::string post(const std::string& headers, const std::string& body) {
  return "POST /api/v1/ping HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n" + body;
}
std::string chunkedPost(const std::string& body) {
  return post("Transfer-Encoding: chunked\r\n", body);
}
// A GET with this request target.
std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
}
// A GET of the ping endpoint with these extra header lines.
std::string getWith(const std::string& headers) {
  return "GET /api/v1/ping HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
}

// A ping whose request line and headers, blank line included, are exactly
// `total` bytes long.
std::string headerOfSize(size_t total) {
  const std::string start = "GET /api/v1/ping HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  return start + std::string(total - start.size() - 4, 'p') + "\r\n\r\n";
}

std::string repeat(std::string_view piece, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += piece;
  return s;
}

// A string literal with the NUL bytes it holds.
template <size_t N>
std::string bytes(const char (&s)[N]) {
  return std::string(s, N - 1);
}

std::vector<Case> cases() {
  const std::string eightMiB(8u << 20, 'e');
  return {
      // Request lines and versions.
      unparsable("bare request line, as HTTP/0.9 sent it", "GET /api/v1/ping\r\n\r\n"),
      unparsable("version HTTP/0.9", "GET /api/v1/ping HTTP/0.9\r\nHost: x\r\n\r\n"),
      unparsable("version HTTP/2.0", "GET /api/v1/ping HTTP/2.0\r\nHost: x\r\n\r\n"),
      unparsable("the HTTP/2 connection preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"),
      unparsable("version HTTP/10.0", "GET /api/v1/ping HTTP/10.0\r\nHost: x\r\n\r\n"),
      unparsable("version in lower case", "GET /api/v1/ping http/1.1\r\nHost: x\r\n\r\n"),
      unparsable("blank after the version", "GET /api/v1/ping HTTP/1.1 \r\nHost: x\r\n\r\n"),
      unparsable("two blanks after the method", "GET  /api/v1/ping HTTP/1.1\r\nHost: x\r\n\r\n"),
      unparsable("no method", " /api/v1/ping HTTP/1.1\r\nHost: x\r\n\r\n"),
      unparsable("no target", "GET  HTTP/1.1\r\nHost: x\r\n\r\n"),
      unparsable("method with a character outside a token",
                 "G@T /api/v1/ping HTTP/1.1\r\nHost: x\r\n\r\n"),
      unparsable("NUL in the method", bytes("G\0T /api/v1/ping HTTP/1.1\r\nHost: x\r\n\r\n")),
      served("method in lower case is just another method",
             "get /api/v1/ping HTTP/1.1\r\nHost: x\r\n\r\n"),
      served("a method of 3000 letters",
             std::string(3000, 'M') + " /api/v1/ping HTTP/1.1\r\nHost: x\r\n\r\n"),
      served("an unknown method reaches the index page", "FROBNICATE / HTTP/1.1\r\nHost: x\r\n\r\n",
             "HTTP/1.1 200 OK", std::nullopt, "text/html; charset=utf8"),
      served("OPTIONS on the asterisk", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK",
             "", std::nullopt),
      served("absolute form", get("http://example.com/api/v1/ping")),
      served("target without its leading slash", get("api/v1/ping")),
      served("authority form of CONNECT", "CONNECT example.com:443 HTTP/1.1\r\nHost: x\r\n\r\n",
             "HTTP/1.1 404 Not Found", "404", "text/plain; charset=utf-8"),
      served("fragment after the path", get("/api/v1/ping#top")),

      // Header syntax and line ends.
      unparsable("blank before the colon", getWith("Host : x\r\n")),
      unparsable("empty header name", getWith(": v\r\n")),
      unparsable("header name with a character outside a token", getWith("X@Y: v\r\n")),
      unparsable("NUL in a header value", getWith(bytes("X-A: a\0b\r\n"))),
      unparsable("DEL in a header value", getWith("X-A: a\177b\r\n")),
      unparsable("lone CR in a header value", getWith("X-A: a\rb\r\n")),
      unparsable("lines ended by LF alone", "GET /api/v1/ping HTTP/1.1\nHost: x\n\n"),
      unparsable("lines ended by CR alone", "GET /api/v1/ping HTTP/1.1\rHost: x\r\r"),
      unparsable("CR CR LF after the request line",
                 "GET /api/v1/ping HTTP/1.1\r\r\nHost: x\r\n\r\n"),
      served("folded header line", getWith("X-A: a\r\n b\r\n")),
      served("tab in a header value", getWith("X-A: a\tb\r\n")),
      served("byte 0xFF in a header value", getWith("X-A: a\377b\r\n")),

      // Content-Length.
      served("the same Content-Length twice",
             post("Content-Length: 3\r\nContent-Length: 3\r\n", "abc")),
      served("Content-Length as a list of one value", post("Content-Length: 3, 3\r\n", "abc")),
      served("Content-Length with leading zeros", post("Content-Length: 0003\r\n", "abc")),
      unparsable("two different Content-Lengths",
                 post("Content-Length: 3\r\nContent-Length: 4\r\n", "abcd")),
      unparsable(
          "Content-Length and chunked coding",
          post("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n")),
      unparsable("Content-Length with a plus sign", post("Content-Length: +3\r\n", "abc")),
      unparsable("negative Content-Length", post("Content-Length: -1\r\n", "")),
      unparsable("Content-Length in hexadecimal", post("Content-Length: 0x3\r\n", "abc")),
      unparsable("empty Content-Length", post("Content-Length: \r\n", "")),
      unparsable("Content-Length of two numbers", post("Content-Length: 1 2\r\n", "abc")),
      unparsable("Content-Length beyond 64 bits",
                 post("Content-Length: 18446744073709551616\r\n", "")),
      unparsable("Content-Length one byte over the limit, announced only",
                 post("Content-Length: 4194305\r\n", "")),

      // Transfer codings and chunks.
      served("chunk with an extension", chunkedPost("3;name=value\r\nabc\r\n0\r\n\r\n")),
      served("chunked body with a trailer", chunkedPost("3\r\nabc\r\n0\r\nX-Trailer: 1\r\n\r\n")),
      unparsable("chunked twice",
                 post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
                      "3\r\nabc\r\n0\r\n\r\n")),
      // Without chunked as the last coding a request's body has no length
      // that can be known.
      unparsable("a coding other than chunked", post("Transfer-Encoding: gzip\r\n", "")),
      unparsable("chunked not the last coding",
                 post("Transfer-Encoding: chunked, gzip\r\n", "3\r\nabc\r\n0\r\n\r\n")),
      unparsable("chunk size beyond 64 bits",
                 chunkedPost("fffffffffffffffffff\r\nabc\r\n0\r\n\r\n")),
      unparsable("negative chunk size", chunkedPost("-1\r\nabc\r\n0\r\n\r\n")),
      unparsable("chunk size with 0x", chunkedPost("0x3\r\nabc\r\n0\r\n\r\n")),
      unparsable("blank before the chunk size", chunkedPost(" 3\r\nabc\r\n0\r\n\r\n")),
      unparsable("blank after the chunk size", chunkedPost("3 \r\nabc\r\n0\r\n\r\n")),
      unparsable("empty chunk size", chunkedPost("\r\nabc\r\n0\r\n\r\n")),
      unparsable("chunk longer than its size", chunkedPost("3\r\nabcdef\r\n0\r\n\r\n")),
      unparsable("control byte in a chunk extension", chunkedPost("3;\x01\r\nabc\r\n0\r\n\r\n")),
      // Framing that never ends must not be buffered without bound.
      unparsable("chunk extension of 8 MiB", chunkedPost("3;" + eightMiB)),
      unparsable("trailer of 8 MiB", chunkedPost("3\r\nabc\r\n0\r\nX-Trailer: " + eightMiB)),

      // Sizes of the request line and headers.
      served("request line and headers of exactly 4096 bytes", headerOfSize(4096)),
      tooBig("request line and headers of 4097 bytes", headerOfSize(4097)),
      tooBig("request line and headers of 4000 bytes each",
             "GET /api/v1/ping?q=" + std::string(4000, 'q') +
                 " HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(4000, 'p') + "\r\n\r\n"),
      tooBig("header without an end",
             "GET /api/v1/ping HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(8192, 'p')),

      // Paths and queries.
      unparsable("NUL in the path", bytes("GET /api/v1/p\0ng HTTP/1.1\r\nHost: x\r\n\r\n")),
      unparsable("control byte in the path", get("/api/v1/\x01")),
      unparsable("DEL in the path", get("/api/v1/\x7f")),
      unparsable("tab in the path", get("/api/v1/\tping")),
      served("escaped NUL in the path", get("/api/v1/p%00ng"), "HTTP/1.1 404 Not Found", "404",
             "text/plain; charset=utf-8"),
      served("byte 0xFF in the path", get("/api/v1/\xff"), "HTTP/1.1 404 Not Found", "404",
             "text/plain; charset=utf-8"),
      served("lone percent signs in the path", get("/api/v1/ping%zz%"), "HTTP/1.1 404 Not Found",
             "404", "text/plain; charset=utf-8"),
      served("a thousand dot-dot segments", get("/api/v1" + repeat("/..", 1000) + "/api/v1/ping")),
      served("bytes that are not UTF-8 in the query", get("/api/v1/ping?a=\xff\xfe&\xc0\xaf")),
      served("escaped byte 0xFF as a parameter name", get("/api/v1/graph?%ff=1"),
             "HTTP/1.1 400 Bad Request", "unknown query param: \"\\xff\"",
             "text/plain; charset=utf8"),
      served("escaped NUL inside a parameter name", get("/api/v1/graph?a%00b=1"),
             "HTTP/1.1 400 Bad Request", "unknown query param: \"a\\x00b\"",
             "text/plain; charset=utf8"),
      served("glob that is not UTF-8", get("/api/v1/list_metrics?glob=%ff"),
             "HTTP/1.1 400 Bad Request", "unable to compile glob: could not read rune",
             "text/plain; charset=utf8"),
  };
}

class BadInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.emplace(dir_, "list_rrds_command = \"true\"\n");
    ASSERT_TRUE(server_->started()) << server_->startFailure();
  }
  TempDir dir_;
  std::optional<ServerProcess> server_;
};

void expectLayerAnswer(const Exchange& ex, const std::string& statusLine, const std::string& body) {
  ASSERT_EQ(ex.responses.size(), 1u) << ex.describe();
  const HttpResponse& r = ex.responses[0];
  EXPECT_EQ(r.statusLine, statusLine);
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("Connection").value_or(""), "close");
  EXPECT_TRUE(ex.closed) << "the connection stays open";
}

TEST_F(BadInputTest, EveryMalformedRequestGetsItsAnswerAndTheServerKeepsServing) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    RawConnection conn = server_->connect();
    ASSERT_TRUE(conn.ok()) << conn.error();
    switch (c.want) {
      case Want::tooBig:
        // A second answer would be a fault.
        expectLayerAnswer(conn.exchange(c.request, 2, {}, 10s),
                          "HTTP/1.1 431 Request Header Fields Too Large", "Too big request header");
        break;
      case Want::unparsable:
        expectLayerAnswer(conn.exchange(c.request, 2, {}, 10s), "HTTP/1.1 400 Bad Request",
                          "Error when parsing request");
        break;
      case Want::served: {
        Exchange ex = conn.exchange(c.request + kPing, 2);
        if (ex.responses.size() != 2) {
          ADD_FAILURE() << "wanted the answer and the pipelined one: " << ex.describe();
          break;
        }
        const HttpResponse& r = ex.responses[0];
        EXPECT_EQ(r.statusLine, c.statusLine);
        if (c.body) {
          EXPECT_EQ(r.body, *c.body);
        }
        if (c.contentType) {
          EXPECT_EQ(r.header("Content-Type").value_or(""), *c.contentType);
        } else {
          EXPECT_FALSE(r.header("Content-Type").has_value());
        }
        EXPECT_FALSE(r.header("Connection").has_value());
        EXPECT_EQ(ex.responses[1].body, kPong) << "the pipelined request behind it";
        break;
      }
    }
    HttpResponse after = server_->get("/api/v1/ping");
    ASSERT_EQ(after.body, kPong) << "not serving after: " << c.name;
  }
}

}  // namespace
}  // namespace tarvex::e2e
