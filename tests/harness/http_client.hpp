// The harness's HTTP client: raw HTTP/1.x over loopback TCP, exactly as the
// bytes go, and the parsing of what comes back. A connection belongs to one
// thread; the functions are pure.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvex::e2e {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// One HTTP/1.x response exactly as received.
struct HttpResponse {
  std::string raw;         // all bytes of this response, body included
  std::string statusLine;  // e.g. "HTTP/1.1 200 OK", without the line end
  std::string version;
  int status = 0;  // 0: nothing usable was received
  std::string reason;
  // In the order sent; names as sent, values without surrounding blanks.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // after chunked framing was removed, if any

  // Value of the first header of that name (letter case ignored).
  std::optional<std::string> header(std::string_view name) const;
  size_t headerCount(std::string_view name) const;
  std::vector<std::string> headerNames() const;
};

enum class ParseState { complete, incomplete, invalid };

struct ParseOutcome {
  ParseState state = ParseState::incomplete;
  HttpResponse response;  // set when complete
  size_t consumed = 0;    // bytes of data the response took, when complete
  std::string error;      // set when invalid
};

// Parses the response at the start of data. noBody: it answers a HEAD
// request. atEof: no further bytes will come, which ends a body that has
// neither Content-Length nor chunked framing. 1xx, 204 and 304 have no body.
ParseOutcome parseResponse(std::string_view data, bool noBody, bool atEof);

// What one RawConnection::exchange call saw.
struct Exchange {
  std::vector<HttpResponse> responses;  // complete responses, in order (interim 1xx included)
  bool closed = false;                  // the peer closed its side (end of stream or reset)
  bool reset = false;                   // ... by a reset
  bool timedOut = false;                // the wanted responses had not all come in time
  bool sentAll = true;                  // every byte handed to exchange was written
  std::string error;                    // a socket or parse error, if any
  std::string leftover;                 // bytes received after the last complete response
  std::string describe() const;
};

// A raw TCP connection to 127.0.0.1:port. exchange writes bytes while
// reading, so a server that answers before it has read everything (or closes
// early) never deadlocks the test.
class RawConnection final {
 public:
  explicit RawConnection(int port, Millis connectTimeout = 10s);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  RawConnection(RawConnection&& other) noexcept;

  bool ok() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }
  // The client side's address, "127.0.0.1:<port>" ("" when not connected).
  std::string localAddress() const;

  // Writes bytes, then reads until `count` responses are complete, the peer
  // closes, or the timeout passes. noBody[i] marks the i-th response of this
  // call as an answer to HEAD. Bytes beyond the last complete response stay
  // buffered for the next call.
  Exchange exchange(std::string_view bytes, size_t count, const std::vector<bool>& noBody = {},
                    Millis timeout = 20s);
  Exchange read(size_t count, const std::vector<bool>& noBody = {}, Millis timeout = 20s) {
    return exchange({}, count, noBody, timeout);
  }
  // Reads every response until the peer closes (or the timeout passes).
  Exchange readUntilClosed(Millis timeout = 20s, const std::vector<bool>& noBody = {});
  void shutdownWrite();
  void close();

 private:
  int fd_ = -1;
  std::string error_;
  std::string buffer_;
  bool eof_ = false;
  bool reset_ = false;
};

// Builds "METHOD target VERSION\r\nHost: 127.0.0.1\r\n" + headers + (a
// Content-Length header when the body is non-empty or the method is POST) +
// "\r\n" + body. headers are whole lines without their line end.
std::string buildRequest(std::string_view method, std::string_view target,
                         const std::vector<std::string>& headers = {}, std::string_view body = {},
                         std::string_view version = "HTTP/1.1");

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") as Unix seconds; empty when
// the text is not exactly of that form.
std::optional<std::time_t> parseHttpDate(std::string_view text);

}  // namespace tarvex::e2e
