// The response head without sockets: status lines, header order, the
// default content type, canonical header names and the Connection header,
// each row beside the exact bytes expected.
#include "http/response_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvex::http {
namespace {

// The same instant as 784111777 in HttpDates. The last test also uses its length, 29, as that of
// an HTTP date.
constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

TEST(ResponseHead, Table) {
  struct Case {
    const char* name;
    // Points at the locals below, so that one response can serve several rows; they must outlive
    // cases.
    const Response* response;
    ConnHeader conn;
    std::string head;
  };
  // Left as constructed: its rows show that an unset status goes out as 200.
  Response none;
  Response withHeaders;
  // X-CUSTOM-name must come out as X-Custom-Name, so letters are lowered as well as raised, while
  // the values and the order of the headers stay as given.
  withHeaders.headers = {{"www-authenticate", "Basic realm=\"x\""},
                         {"X-CUSTOM-name", "2"},
                         {"access-control-allow-origin", "*"}};
  Response typed;
  typed.status = 404;
  typed.contentType = "text/json; charset=utf8";
  // Three bytes with the quotes, hence the Content-Length of 3 in its row.
  typed.body = "\"x\"";
  Response bodyOnly;
  // Looks like a status but is only text: the status line stays 200, and the missing type is
  // filled in.
  bodyOnly.body = "404";
  Response typeOnly;
  typeOnly.contentType = "text/html; charset=utf8";
  Response unknown;
  // A status Beast has no phrase for, which brings out the fallback text.
  unknown.status = 299;
  const std::vector<Case> cases = {
      {"nothing set", &none, ConnHeader::none,
       "HTTP/1.1 200 OK\r\nServer: tarvex\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"status, type and body", &typed, ConnHeader::none,
       "HTTP/1.1 404 Not Found\r\nServer: tarvex\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Type: text/json; charset=utf8\r\nContent-Length: 3\r\n\r\n"},
      {"body without a type gets the default", &bodyOnly, ConnHeader::none,
       "HTTP/1.1 200 OK\r\nServer: tarvex\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n\r\n"},
      {"type without a body", &typeOnly, ConnHeader::none,
       "HTTP/1.1 200 OK\r\nServer: tarvex\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Type: text/html; charset=utf8\r\nContent-Length: 0\r\n\r\n"},
      {"handler headers in order, canonical names", &withHeaders, ConnHeader::close,
       "HTTP/1.1 200 OK\r\nServer: tarvex\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Length: 0\r\nWww-Authenticate: Basic realm=\"x\"\r\nX-Custom-Name: 2\r\n"
       "Access-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n"},
      {"HTTP/1.0 keep-alive", &none, ConnHeader::keepAlive,
       "HTTP/1.1 200 OK\r\nServer: tarvex\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
      {"status without a reason phrase", &unknown, ConnHeader::none,
       "HTTP/1.1 299 status code\r\nServer: tarvex\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each row, since appendHead adds to what the string already holds.
    std::string out;
    appendHead(out, "tarvex", kDate, *c.response, c.conn);
    EXPECT_EQ(out, c.head);
  }
}

TEST(ResponseHead, CanonicalNames) {
  // A hyphen affects only the character right after it. In x--y the second hyphen raises the y, in
  // -a the leading one raises the a, and in a1b-2c the digit takes the place of the capital, so c
  // stays small.
  const std::pair<std::string, std::string> cases[] = {
      {"content-type", "Content-Type"},
      {"WWW-AUTHENTICATE", "Www-Authenticate"},
      {"x--y", "X--Y"},
      {"-a", "-A"},
      {"a1b-2c", "A1b-2c"},
      {"", ""},
      {"Already-Canonical", "Already-Canonical"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    appendCanonical(out, in);
    EXPECT_EQ(out, want) << in;
  }
}

// 299 is the one code here without a phrase of its own; it must give the fallback, not an empty
// text or Beast's own placeholder.
TEST(ResponseHead, ReasonPhrases) {
  const std::pair<int, std::string_view> cases[] = {
      {200, "OK"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {503, "Service Unavailable"},
      {100, "Continue"},
      {299, "status code"},
  };
  for (const auto& [status, want] : cases) EXPECT_EQ(reasonPhrase(status), want) << status;
}

// All three days have one digit and must keep their leading zero, as in 07 Mar; time 0 checks the
// epoch itself.
TEST(ResponseHead, HttpDates) {
  EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(formatHttpDate(1709820309), "Thu, 07 Mar 2024 14:05:09 GMT");
}

// The date comes from the clock here, so the answer is checked by its start, its end and its
// length, which together leave only the 25 characters before GMT open.
TEST(ResponseHead, ErrorAnswerClosesWithTheDefaultType) {
  std::string a = errorAnswer("tarvex", 431, "Too big request header");
  const std::string before =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nServer: tarvex\r\nDate: ";
  // The body, Too big request header, is 22 bytes long, which is the Content-Length expected.
  const std::string after =
      " GMT\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 22\r\n"
      "Connection: close\r\n\r\nToo big request header";
  // The space and GMT are counted both in kDate and at the start of after, hence the minus 4.
  ASSERT_EQ(a.size(), before.size() + kDate.size() + after.size() - 4) << a;
  EXPECT_TRUE(a.starts_with(before)) << a;
  EXPECT_TRUE(a.ends_with(after)) << a;
}

}  // namespace
}  // namespace tarvex::http
