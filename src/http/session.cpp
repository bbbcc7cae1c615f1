#include "http/session.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <memory>

#include "core/log.hpp"
#include "core/urlcode.hpp"
#include "http/response_head.hpp"

namespace tarvex::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;

constexpr auto tok = asio::as_tuple(asio::use_awaitable);
constexpr size_t kHeaderLimit = 4096;
constexpr uint64_t kBodyLimit = 4u << 20;
constexpr size_t kInboxSize = 192;

bool peerWentAway(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
         ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::operation_aborted ||
         ec == asio::error::connection_aborted;
}

// Writes as much of head and body as the socket takes without waiting; a
// failure is left for the asynchronous write that follows to report.
size_t sendNow(int fd, std::string_view head, std::string_view body) {
  size_t sent = 0;
  size_t total = head.size() + body.size();
  while (sent < total) {
    struct iovec iov[2];
    int n = 0;
    if (sent < head.size()) {
      iov[n++] = {const_cast<char*>(head.data() + sent), head.size() - sent};
      if (!body.empty()) iov[n++] = {const_cast<char*>(body.data()), body.size()};
    } else {
      size_t off = sent - head.size();
      iov[n++] = {const_cast<char*>(body.data() + off), body.size() - off};
    }
    struct msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(n);
    ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      break;
    }
    sent += static_cast<size_t>(w);
  }
  return sent;
}

std::string endpointText(const tcp::socket& s, bool local) {
  boost::system::error_code ec;
  auto ep = local ? s.local_endpoint(ec) : s.remote_endpoint(ec);
  if (ec) return "?";
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

void logConnectionError(const tcp::socket& s, const boost::system::error_code& ec) {
  logf("error when serving connection {}<->{}: {}", endpointText(s, true), endpointText(s, false),
       ec.message());
}

Request buildRequest(const bhttp::request<bhttp::string_body>& m, uint64_t conn, uint64_t num) {
  Request req;
  req.method = std::string(m.method_string());
  if (req.method.empty()) req.method = "GET";
  std::string_view target(m.target().data(), m.target().size());
  std::string_view rawPath, rawQuery;
  splitTarget(target, rawPath, rawQuery);
  req.path = normalizePath(rawPath);
  req.rawQuery = std::string(rawQuery);
  req.headers.reserve(8);
  for (const auto& f : m) {
    req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  req.connectionNumber = conn;
  req.requestNumber = num;
  return req;
}

// What a connection keeps between requests: its socket and its numbers.
// An idle connection is only this, waiting for readiness in its event loop
// without a coroutine, parser or buffer.
struct Connection {
  Connection(tcp::socket s, uint64_t n, EventLoop& l) : sock(std::move(s)), connNo(n), loop(l) {}
  tcp::socket sock;
  const uint64_t connNo;
  EventLoop& loop;  // the loop that serves it
  uint64_t requestNo = 0;
  // What the wait for readiness reads: enough for a small request, so that
  // one read both ends the idle wait and takes the request. A request that
  // fills it has the rest read by the session.
  std::array<char, kInboxSize> inbox;
};

void endConnection(Shared& sh, Connection& c) {
  // Off its loop's count before the peer can see the end, so that the
  // peer's next connection finds the loop as it now is.
  c.loop.connections().fetch_sub(1, std::memory_order_relaxed);
  boost::system::error_code ignored;
  c.sock.shutdown(tcp::socket::shutdown_send, ignored);
  c.sock.close(ignored);
  sh.active.fetch_sub(1, std::memory_order_relaxed);
}

awaitable<void> session(Shared& sh, std::unique_ptr<Connection> c, size_t received);

// Waits for the connection's next bytes, then serves it; ends it when the
// peer closed or went away. The wait is a read into the connection's inbox
// rather than a wait for readiness: the reactor keeps the socket's
// registration for reads (a wait would change it each time) and reads as
// soon as the socket is readable. Runs on the connection's event loop.
void serveWhenReadable(Shared& sh, std::unique_ptr<Connection> c) {
  tcp::socket& sock = c->sock;
  auto inbox = asio::buffer(c->inbox);
  sock.async_receive(
      inbox, [&sh, c = std::move(c)](const boost::system::error_code& ec, size_t n) mutable {
        if (ec || n == 0) {
          endConnection(sh, *c);
          return;
        }
        auto ex = c->sock.get_executor();
        asio::co_spawn(ex, session(sh, std::move(c), n), asio::detached);
      });
}

// One connection, served request after request while requests come: take
// the bytes that woke it, read a request, answer it, write the answer. Each
// step says whether the session goes on; run() is the one place where it
// ends, either closing the connection or handing it back to wait idle. Lives
// in the frame of its coroutine, on the connection's event loop.
class Session final {
 public:
  Session(Shared& sh, std::unique_ptr<Connection> c)
      : connection_(std::move(c)),
        sh_(sh),
        server_(sh.opts.ServerName),
        // Bounded, so that framing that never ends (a chunk line or a
        // trailer without its line end) fails the request instead of
        // growing the buffer: no request needs more buffered at once than
        // its header and body limits.
        buf_(kHeaderLimit + kBodyLimit) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Each step's result goes to a variable first: GCC 12 miscompiles a
  // co_await inside an if condition of this loop.
  awaitable<void> run(size_t received) {
    takeBytes(received);
    Fill fill = Fill::got;
    while (fill == Fill::got) {
      bool more = co_await readRequest();
      if (!more) break;
      co_await answer();
      more = co_await write();
      if (!more) break;
      // A pipelined request is served at once; otherwise the connection
      // waits idle for the next one.
      fill = buf_.size() != 0 ? Fill::got : Fill::wait;
    }
    if (fill == Fill::wait) {
      serveWhenReadable(sh_, std::move(connection_));
    } else {
      endConnection(sh_, *connection_);
    }
  }

 private:
  enum class Fill { got, wait };

  tcp::socket& sock() { return connection_->sock; }

  // Takes the bytes that ended the idle wait out of the connection's inbox.
  void takeBytes(size_t received) {
    auto space = buf_.prepare(received);
    std::memcpy(space.data(), connection_->inbox.data(), received);
    buf_.commit(received);
  }

  // Parses one request with a fresh parser and makes it the plain request
  // record. A request the transport refuses gets its answer here; false
  // then, and when the peer went away.
  awaitable<bool> readRequest() {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);

    // What the buffer already holds is parsed at once; only a header that
    // is still incomplete waits for the socket.
    boost::system::error_code ec;
    size_t n = parseBuffered(parser, ec, false);
    if (!ec && !parser.is_header_done()) {
      auto [rec, rn] = co_await bhttp::async_read_header(sock(), buf_, parser, tok);
      ec = rec;
      n += rn;
    }
    // The parser applies its header limit to the request line and to the
    // header fields apart, and only while the header is incomplete; the
    // whole header, blank line included, must fit in the limit.
    if (!ec && n > kHeaderLimit) ec = bhttp::error::header_limit;
    // Without chunked as the last coding a body's length cannot be known:
    // serving such a request would let the next one hide in its body.
    if (!ec && parser.get().count(bhttp::field::transfer_encoding) != 0 && !parser.chunked()) {
      ec = bhttp::error::bad_transfer_encoding;
    }
    if (!ec && !parser.is_done()) {
      const auto& h = parser.get();
      auto expect = h.find(bhttp::field::expect);
      if (expect != h.end() && beast::iequals(expect->value(), "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(sock(), asio::buffer(kContinue), tok);
        if (wec) co_return false;
      }
      parser.eager(true);
      parseBuffered(parser, ec, true);
      if (!ec && !parser.is_done()) {
        auto [rec, rn] = co_await bhttp::async_read(sock(), buf_, parser, tok);
        ec = rec;
      }
    }
    if (ec) {
      if (ec == bhttp::error::end_of_stream || ec == asio::error::eof) co_return false;
      if (ec == bhttp::error::header_limit) {
        std::string answer = errorAnswer(server_, 431, "Too big request header");
        co_await asio::async_write(sock(), asio::buffer(answer), tok);
        co_return false;
      }
      if (peerWentAway(ec)) co_return false;
      logConnectionError(sock(), ec);
      std::string answer = errorAnswer(server_, 400, "Error when parsing request");
      co_await asio::async_write(sock(), asio::buffer(answer), tok);
      co_return false;
    }

    auto& message = parser.get();
    keepAlive_ = parser.keep_alive();
    isHead_ = message.method() == bhttp::verb::head;
    conn_ = ConnHeader::none;
    if (!keepAlive_) {
      conn_ = ConnHeader::close;
    } else if (message.version() < 11) {
      conn_ = ConnHeader::keepAlive;
    }
    req_ = buildRequest(message, connection_->connNo, ++connection_->requestNo);
    req_.body = std::move(message.body());
    co_return true;
  }

  // Feeds the buffered bytes to the parser, as the asynchronous reads would,
  // until the header (or, with wholeMessage, the message) is complete or the
  // bytes run out; returns the bytes parsed. ec is left clear when more
  // bytes are needed.
  size_t parseBuffered(bhttp::request_parser<bhttp::string_body>& parser,
                       boost::system::error_code& ec, bool wholeMessage) {
    size_t parsed = 0;
    while (buf_.size() != 0) {
      size_t used = parser.put(buf_.data(), ec);
      buf_.consume(used);
      parsed += used;
      if (ec == bhttp::error::need_more) {
        ec = {};
        break;
      }
      if (ec || (wholeMessage ? parser.is_done() : parser.is_header_done())) break;
    }
    return parsed;
  }

  // Runs the handler on this loop, builds the head and sends what the
  // socket takes at once, without an asynchronous write, whose completion
  // would cost the loop another turn. A handler that waits (for a child or
  // a worker) suspends this session only; the loop serves its other
  // connections meanwhile.
  awaitable<void> answer() {
    resp_ = Response{};
    sent_ = 0;
    Task<> work = sh_.handler.handle(req_, resp_, connection_->loop);
    work.start();
    if (!work.done()) co_await connection_->loop.finish(work);
    head_.clear();
    appendHead(head_, server_, httpDate(), resp_, conn_);
    sent_ = sendNow(sock().native_handle(), head_, body());
  }

  // Writes what the answer step did not send yet. False when the
  // connection ends: after a failed write or an answer that closes it.
  awaitable<bool> write() {
    std::string_view b = body();
    size_t total = head_.size() + b.size();
    bool ok = true;
    if (sent_ < total) {
      size_t headLeft = sent_ < head_.size() ? head_.size() - sent_ : 0;
      size_t bodyDone = sent_ > head_.size() ? sent_ - head_.size() : 0;
      std::array<asio::const_buffer, 2> bufs{
          asio::buffer(head_.data() + head_.size() - headLeft, headLeft),
          asio::buffer(b.data() + bodyDone, b.size() - bodyDone)};
      auto [wec, wn] = co_await asio::async_write(sock(), bufs, tok);
      if (wec) {
        if (!peerWentAway(wec)) logConnectionError(sock(), wec);
        ok = false;
      }
    }
    // The request and answer go; only the buffers' bytes stay.
    req_ = Request{};
    resp_ = Response{};
    co_return ok&& keepAlive_;
  }

  std::string_view body() const {
    return isHead_ ? std::string_view() : std::string_view(resp_.body);
  }

  std::unique_ptr<Connection> connection_;
  Shared& sh_;
  const std::string& server_;
  beast::flat_buffer buf_;
  std::string head_;  // status line and headers of the answer being sent
  // The request being served and its answer.
  Request req_;
  Response resp_;
  ConnHeader conn_ = ConnHeader::none;
  bool keepAlive_ = false;
  bool isHead_ = false;
  size_t sent_ = 0;  // bytes of head and body already written
};

awaitable<void> session(Shared& sh, std::unique_ptr<Connection> c, size_t received) {
  Session s(sh, std::move(c));
  co_await s.run(received);
}

}  // namespace

void serveConnection(Shared& sh, EventLoop& loop, tcp::socket sock, uint64_t connNo) {
  serveWhenReadable(sh, std::make_unique<Connection>(std::move(sock), connNo, loop));
}

awaitable<void> refuseConnection(tcp::socket sock, const std::string& server) {
  std::string answer =
      errorAnswer(server, 503, "The server has too many open connections; try again later");
  co_await asio::async_write(sock, asio::buffer(answer), tok);
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  sock.close(ignored);
}

}  // namespace tarvex::http
