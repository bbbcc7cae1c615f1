/*
 * Turns the bytes of a loopback TCP connection into parsed HTTP/1.x responses. A RawConnection
 * opens a non-blocking socket, and its exchange() sends and receives under one deadline, appending
 * what arrives to buffer_ and running parseResponse() over that buffer after each read. The parser
 * keeps no state between calls: it starts at the first byte each time and reports how many bytes a
 * complete response took, which exchange() then drops. Bytes past the last wanted response stay in
 * buffer_ for the next exchange() on the same connection. A failed connect is kept as text in
 * error_ and comes out through the next Exchange.
 */
#include "harness/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/os.hpp"
#include "support/programs.hpp"

namespace tarvex::e2e {

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::ignoreSigpipeOnce;

// Reads errno at the time of the call, so it has to run before a close() or another system call
// that may overwrite the value.
std::string errnoText(std::string_view what) {
  return std::string(what) + ": " + tarvex::errnoText(errno);
}

// Clamped at 0 because poll() takes a negative timeout as "wait forever". The cast truncates, so
// less than a full millisecond left already counts as expired.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, which a plain char above 0x7f
    // can be.
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

std::string trimBlanks(std::string_view s) {
  // The half-open range [b, e) shrinks from both ends; for an all-blank value b meets e and the
  // result is empty.
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

// The first match in order of arrival wins; use headerCount() to notice that a header came twice.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (equalsIgnoreCase(n, name)) return v;
  return std::nullopt;
}

size_t HttpResponse::headerCount(std::string_view name) const {
  return static_cast<size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) {
    return equalsIgnoreCase(h.first, name);
  }));
}

// Order of arrival, spelling and duplicates are kept, so tests can compare them exactly.
std::vector<std::string> HttpResponse::headerNames() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

namespace {

// Decodes a chunked body that starts at data; sets consumed to the bytes the
// framing took, up to and including the final empty line.
ParseState parseChunked(std::string_view data, std::string& body, size_t& consumed,
                        std::string& error) {
  // Example: "4\r\nWiki\r\n0\r\n\r\n" has its first data at 3, the next size line at 9 and the
  // empty line at 12, so consumed becomes 14 and body is "Wiki".
  size_t pos = 0;
  for (;;) {
    size_t eol = data.find("\r\n", pos);
    if (eol == std::string_view::npos) return ParseState::incomplete;
    std::string_view sizeText = data.substr(pos, eol - pos);
    // A chunk extension after ';' is dropped unread. Blanks around the size are not, and fail as a
    // bad digit below.
    if (size_t semi = sizeText.find(';'); semi != std::string_view::npos)
      sizeText = sizeText.substr(0, semi);
    if (sizeText.empty()) {
      error = "empty chunk size";
      return ParseState::invalid;
    }
    size_t size = 0;
    for (char c : sizeText) {
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) {
        error = "bad chunk size";
        return ParseState::invalid;
      }
      // Hex, most significant digit first: "1a" gives 1, then 1 * 16 + 10 = 26.
      size = size * 16 + static_cast<size_t>(d);
    }
    pos = eol + 2;
    // Size 0 marks the last chunk. Trailer lines count towards consumed but are not added to the
    // headers.
    if (size == 0) {
      // Trailer lines until an empty line.
      for (;;) {
        size_t end = data.find("\r\n", pos);
        if (end == std::string_view::npos) return ParseState::incomplete;
        bool empty = end == pos;
        pos = end + 2;
        if (empty) {
          consumed = pos;
          return ParseState::complete;
        }
      }
    }
    // Waits for the whole chunk and its CRLF. What body holds by then is of no use after an
    // incomplete result, since the next attempt decodes from the start again.
    if (data.size() < pos + size + 2) return ParseState::incomplete;
    body.append(data.substr(pos, size));
    if (data.substr(pos + size, 2) != "\r\n") {
      error = "chunk not followed by CRLF";
      return ParseState::invalid;
    }
    pos += size + 2;
  }
}

}  // namespace

// Parses the one response at the start of data. noBody is for answers that carry no body whatever
// their headers say, as to a HEAD request. atEof says no more bytes will come: it makes a
// truncated response invalid and completes a body that is delimited by the close.
ParseOutcome parseResponse(std::string_view data, bool noBody, bool atEof) {
  ParseOutcome out;
  size_t headEnd = data.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) {
    // An end of stream with no bytes at all is no error: the peer closed between responses.
    if (atEof && !data.empty()) {
      out.state = ParseState::invalid;
      out.error = "connection closed inside a response head";
    }
    return out;
  }
  HttpResponse& r = out.response;
  std::string_view head = data.substr(0, headEnd);
  // head stops before the blank line, so a response without headers has no CRLF here; the whole
  // head is then the status line and the header loop is skipped.
  size_t lineEnd = head.find("\r\n");
  r.statusLine = std::string(head.substr(0, lineEnd));
  {
    std::string_view sl = r.statusLine;
    size_t sp1 = sl.find(' ');
    if (sp1 == std::string_view::npos || sl.substr(0, 5) != "HTTP/") {
      out.state = ParseState::invalid;
      out.error = "bad status line: " + r.statusLine;
      return out;
    }
    r.version = std::string(sl.substr(0, sp1));
    std::string_view rest = sl.substr(sp1 + 1);
    size_t sp2 = rest.find(' ');
    // Without a second space the code runs to the end of the line, so "HTTP/1.1 200" passes with
    // an empty reason. "HTTP/1.1 404 Not Found" gives 404 and "Not Found".
    std::string code(rest.substr(0, sp2));
    // Exactly three digits, which also keeps std::stoi from throwing.
    if (code.size() != 3 ||
        !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      out.state = ParseState::invalid;
      out.error = "bad status code in: " + r.statusLine;
      return out;
    }
    r.status = std::stoi(code);
    if (sp2 != std::string_view::npos) r.reason = std::string(rest.substr(sp2 + 1));
  }
  size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string_view::npos) e = head.size();
    std::string_view line = head.substr(pos, e - pos);
    // The first colon splits, so values may contain more of them. The name is not trimmed: "Name :
    // x" is stored with its blank and a lookup of "Name" misses it.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      out.state = ParseState::invalid;
      out.error = "header line without colon: " + std::string(line);
      return out;
    }
    r.headers.emplace_back(std::string(line.substr(0, colon)), trimBlanks(line.substr(colon + 1)));
    pos = e + 2;
  }
  size_t bodyStart = headEnd + 4;
  // These statuses end at the blank line even when a length header is present; waiting for a body
  // would hang until the timeout.
  bool bodyless =
      noBody || (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304;
  size_t total = bodyStart;
  if (!bodyless) {
    // Chunked framing is tested first, so it wins over a Content-Length sent along with it.
    auto te = r.header("Transfer-Encoding");
    auto cl = r.header("Content-Length");
    if (te && te->find("chunked") != std::string::npos) {
      size_t used = 0;
      ParseState s = parseChunked(data.substr(bodyStart), r.body, used, out.error);
      if (s != ParseState::complete) {
        // More bytes could have completed the body, but none will come. A framing error keeps the
        // text parseChunked() set.
        if (s == ParseState::incomplete && atEof) {
          s = ParseState::invalid;
          out.error = "connection closed inside a chunked body";
        }
        out.state = s;
        return out;
      }
      total = bodyStart + used;
    } else if (cl) {
      // Checked by hand because std::stoull would accept a sign, leading blanks or trailing text.
      if (cl->empty() ||
          !std::all_of(cl->begin(), cl->end(), [](char c) { return c >= '0' && c <= '9'; })) {
        out.state = ParseState::invalid;
        out.error = "bad Content-Length: " + *cl;
        return out;
      }
      size_t len = std::stoull(*cl);
      if (data.size() < bodyStart + len) {
        if (atEof) {
          out.state = ParseState::invalid;
          out.error = "connection closed after " + std::to_string(data.size() - bodyStart) +
                      " of " + std::to_string(len) + " body bytes";
        }
        return out;
      }
      r.body = std::string(data.substr(bodyStart, len));
      total = bodyStart + len;
    } else {
      // Neither header gives a length, so only the close can tell where the body ends.
      if (!atEof) return out;  // the body runs until the connection closes
      r.body = std::string(data.substr(bodyStart));
      total = data.size();
    }
  }
  // raw keeps the bytes as received, chunk sizes included, while body is decoded. Anything after
  // total belongs to the next response.
  r.raw = std::string(data.substr(0, total));
  out.consumed = total;
  out.state = ParseState::complete;
  return out;
}

// ---- RawConnection ----

std::string Exchange::describe() const {
  // Prints raw rather than the parsed fields, so a failed test shows the framing as it came over
  // the wire.
  std::ostringstream s;
  s << responses.size() << " response(s)";
  if (closed) s << ", peer closed" << (reset ? " (reset)" : "");
  if (timedOut) s << ", timed out";
  if (!sentAll) s << ", not all bytes sent";
  if (!error.empty()) s << ", error: " << error;
  for (const auto& r : responses) s << "\n--- response ---\n" << r.raw;
  if (!leftover.empty()) s << "\n--- leftover bytes ---\n" << leftover;
  return s.str();
}

// A failure is not thrown: the constructor records error_ and returns before fd_ is set, and
// exchange() reports that text.
RawConnection::RawConnection(int port, Millis connectTimeout) {
  ignoreSigpipeOnce();
  // Non-blocking, so that waiting happens in poll() under a deadline. Close-on-exec keeps the
  // descriptor out of programs started later, which would otherwise hold the connection open after
  // close().
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error_ = errnoText("socket");
    return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && errno != EINPROGRESS) {
    error_ = errnoText("connect to 127.0.0.1:" + std::to_string(port));
    ::close(fd);
    return;
  }
  if (rc != 0) {
    // A pending connect makes the socket writable whether it succeeded or failed; SO_ERROR tells
    // which.
    pollfd p{fd, POLLOUT, 0};
    int pr = ::poll(&p, 1, static_cast<int>(connectTimeout.count()));
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (pr <= 0 || soErr != 0) {
      error_ = "connect to 127.0.0.1:" + std::to_string(port) + ": " +
               (pr <= 0 ? std::string("timed out") : std::string(std::strerror(soErr)));
      ::close(fd);
      return;
    }
  }
  // Sends small writes at once instead of holding them until earlier data is acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
}

// The source is left with -1, so its destructor does not close the descriptor that moved here.
// Unread bytes move along with it.
RawConnection::RawConnection(RawConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      error_(std::move(other.error_)),
      buffer_(std::move(other.buffer_)),
      eof_(other.eof_),
      reset_(other.reset_) {}

RawConnection::~RawConnection() { close(); }

// This end of the connection, which is what the server sees as its peer. Empty when not connected.
std::string RawConnection::localAddress() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
}

// Resetting fd_ makes a second call harmless, such as the one from the destructor.
void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Half-close: the server reads end of input, while its answers can still be received here.
void RawConnection::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// Sends bytes and waits until count responses are in, the peer closes, an error occurs or the
// timeout passes. noBody[i] applies to the i-th response of this call; missing entries mean false.
Exchange RawConnection::exchange(std::string_view bytes, size_t count,
                                 const std::vector<bool>& noBody, Millis timeout) {
  Exchange ex;
  if (fd_ < 0) {
    ex.error = error_.empty() ? "not connected" : error_;
    ex.sentAll = bytes.empty();
    return ex;
  }
  auto deadline = Clock::now() + timeout;
  size_t sent = 0;
  bool sending = !bytes.empty();
  char buf[65536];
  auto tryParse = [&]() -> bool {  // false on a parse error
    // One read can bring several pipelined responses, so parsing goes on until the buffer runs dry
    // or count is reached.
    while (ex.responses.size() < count && !buffer_.empty()) {
      size_t i = ex.responses.size();
      bool nb = i < noBody.size() && noBody[i];
      ParseOutcome p = parseResponse(buffer_, nb, eof_);
      if (p.state == ParseState::incomplete) return true;
      if (p.state == ParseState::invalid) {
        ex.error = "unparsable response: " + p.error;
        return false;
      }
      ex.responses.push_back(std::move(p.response));
      buffer_.erase(0, p.consumed);
    }
    return true;
  };
  // Bytes kept from an earlier call may already satisfy count. The loop below is then skipped, as
  // it is for a count of 0, and the request goes out in the later send loop.
  bool parseOk = tryParse();
  while (parseOk && ex.responses.size() < count && !eof_) {
    int left = remainingMs(deadline);
    if (left == 0) {
      ex.timedOut = true;
      break;
    }
    // POLLOUT is asked for only while bytes remain; an idle socket is nearly always writable and
    // poll() would return at once, over and over.
    pollfd p{fd_, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    int pr = ::poll(&p, 1, left);
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) {
      ex.error = errnoText("poll");
      break;
    }
    if (pr == 0) continue;
    if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (w > 0) {
        sent += static_cast<size_t>(w);
        if (sent == bytes.size()) sending = false;
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        sending = false;  // the peer has gone; what it answered can still be read
      }
    }
    // Errors and hangups also go to recv(), which reports the end or the cause; ignored, they
    // would make poll() return immediately each time.
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got > 0) {
        buffer_.append(buf, static_cast<size_t>(got));
      } else if (got == 0) {
        eof_ = true;
      } else if (errno == ECONNRESET || errno == EPIPE) {
        eof_ = true;
        // A reset also ends the stream, but bytes buffered before it are still parsed.
        reset_ = true;
      } else if (errno != EAGAIN && errno != EINTR) {
        ex.error = errnoText("recv");
        eof_ = true;
      }
      // Runs after eof_ is updated, so a body delimited by the close completes in the same round.
      parseOk = tryParse();
    }
  }
  if (parseOk && eof_) tryParse();
  // Bytes still unsent when the wanted answers are in are written now, so a
  // caller that sends more than it waits for still sends it all.
  while (sending && ex.responses.size() >= count && !eof_ && remainingMs(deadline) > 0) {
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, remainingMs(deadline)) <= 0) break;
    ssize_t w = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (w > 0)
      sent += static_cast<size_t>(w);
    else if (errno != EAGAIN && errno != EINTR)
      break;
    if (sent == bytes.size()) sending = false;
  }
  ex.sentAll = sent == bytes.size();
  ex.closed = eof_;
  ex.reset = reset_;
  // A copy: the bytes stay in buffer_, and the next call parses them first.
  ex.leftover = buffer_;
  return ex;
}

Exchange RawConnection::readUntilClosed(Millis timeout, const std::vector<bool>& noBody) {
  // A count that cannot be reached, so reading goes on until close, error or timeout.
  Exchange all = exchange({}, static_cast<size_t>(-1), noBody, timeout);
  all.timedOut = !all.closed;
  return all;
}

// Each entry of headers is a full "Name: value" line without its CRLF. Nothing is escaped or
// checked, so tests can send malformed requests; a Host entry comes in addition to the fixed one.
std::string buildRequest(std::string_view method, std::string_view target,
                         const std::vector<std::string>& headers, std::string_view body,
                         std::string_view version) {
  std::string r;
  r.append(method).append(" ").append(target).append(" ").append(version).append("\r\n");
  r.append("Host: 127.0.0.1\r\n");
  for (const auto& h : headers) r.append(h).append("\r\n");
  // A POST with an empty body still states "Content-Length: 0"; other methods get the header only
  // with a body.
  if (!body.empty() || method == "POST")
    r.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  r.append("\r\n").append(body);
  return r;
}

// Accepts just the fixed-width form, with case-sensitive names; anything else gives nullopt.
std::optional<std::time_t> parseHttpDate(std::string_view text) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // "Sun, 06 Nov 1994 08:49:37 GMT": 29 bytes.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT")
    return std::nullopt;
  // Returns -1 on a non-digit, which the range check after the conversions catches.
  auto digits = [&](size_t at, size_t n) -> int {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  std::tm tm{};
  int wday = -1, mon = -1;
  for (int i = 0; i < 7; ++i)
    if (text.substr(0, 3) == days[i]) wday = i;
  for (int i = 0; i < 12; ++i)
    if (text.substr(8, 3) == months[i]) mon = i;
  if (wday < 0 || mon < 0 || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':')
    return std::nullopt;
  tm.tm_mday = digits(5, 2);
  // 1994 becomes 94. A failed parse gives -1901, so it is refused by the same test as years before
  // 1900.
  tm.tm_year = digits(12, 4) - 1900;
  tm.tm_hour = digits(17, 2);
  tm.tm_min = digits(20, 2);
  tm.tm_sec = digits(23, 2);
  tm.tm_mon = mon;
  if (tm.tm_mday < 1 || tm.tm_year < 0 || tm.tm_hour < 0 || tm.tm_min < 0 || tm.tm_sec < 0)
    return std::nullopt;
  // timegm() reads the fields as UTC, so the result does not depend on the machine's time zone.
  std::time_t t = ::timegm(&tm);
  std::tm check{};
  ::gmtime_r(&t, &check);
  // The weekday is recomputed from the date: "Mon, 06 Nov 1994 08:49:37 GMT" is refused because
  // that day was a Sunday.
  if (check.tm_wday != wday || check.tm_mday != tm.tm_mday) return std::nullopt;
  return t;
}

}  // namespace tarvex::e2e
