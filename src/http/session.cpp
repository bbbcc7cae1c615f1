#include "http/session.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/task.hpp"
#include "core/urlcode.hpp"
#include "http/response_head.hpp"

namespace tarvex::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using boost::system::error_code;
using Parser = bhttp::request_parser<bhttp::string_body>;

constexpr size_t kHeaderLimit = 4096;
constexpr uint64_t kBodyLimit = 4u << 20;
// Bounded, so that framing that never ends (a chunk line or a trailer
// without its line end) fails the request instead of growing the buffer: no
// request needs more buffered at once than its header and body limits.
constexpr size_t kBufferLimit = kHeaderLimit + kBodyLimit;
constexpr size_t kReadSize = 4096;         // the least room a read is given
constexpr size_t kKeptBuffer = 64u << 10;  // larger buffers are not kept
constexpr size_t kKeptBuffers = 64;        // per thread

error_code systemError(int err) { return {err, boost::system::system_category()}; }

bool peerWentAway(const error_code& ec) {
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return true;
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case ECONNRESET:
    case EPIPE:
    case ECONNABORTED:
    case ECANCELED: return true;
    default: return false;
  }
}

// What a session works in: the request's bytes, the record made of them,
// the answer and its head. Those of this thread's ended sessions are kept
// for the next ones, cleared but with their room, so that a warm loop
// allocates little per request.
struct Scratch {
  beast::flat_buffer buf{kBufferLimit};
  std::string head;  // status line and headers of the answer being sent
  Request req;
  Response resp;
};

thread_local std::vector<std::unique_ptr<Scratch>> spareScratch;

std::unique_ptr<Scratch> takeScratch() {
  if (spareScratch.empty()) return std::make_unique<Scratch>();
  std::unique_ptr<Scratch> s = std::move(spareScratch.back());
  spareScratch.pop_back();
  return s;
}

void giveBack(std::unique_ptr<Scratch> s) {
  if (s->buf.capacity() > kKeptBuffer || spareScratch.size() >= kKeptBuffers) return;
  s->buf.clear();
  // A large body's room (a form, an export) is not kept.
  for (std::string* text : {&s->req.body, &s->head}) {
    if (text->capacity() > kKeptBuffer) *text = std::string();
  }
  if (s->resp.body.capacity() > kKeptBuffer) s->resp.body = Body();
  spareScratch.push_back(std::move(s));
}

// Writes as much of head and body (from the byte `sent` on) as the socket
// takes without waiting: 0 once all is sent, EAGAIN when the socket is
// full, else the failure's errno.
int sendNow(int fd, std::string_view head, std::string_view body, size_t& sent) {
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
      return errno == EWOULDBLOCK ? EAGAIN : errno;
    }
    sent += static_cast<size_t>(w);
  }
  return 0;
}

std::string endpointText(int fd, bool local) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  int r = local ? ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len)
                : ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (r != 0 || a.sin_family != AF_INET) return "?";
  char ip[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip) == nullptr) return "?";
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

void logConnectionError(int fd, const error_code& ec) {
  logf("error when serving connection {}<->{}: {}", endpointText(fd, true), endpointText(fd, false),
       ec.message());
}

// Fills every field of req from the parsed message m.
void fillRequest(Request& req, bhttp::request<bhttp::string_body>& m, uint64_t conn, uint64_t num) {
  std::string_view method = m.method_string();
  req.method.assign(method.empty() ? std::string_view("GET") : method);
  std::string_view target(m.target().data(), m.target().size());
  std::string_view rawPath, rawQuery;
  splitTarget(target, rawPath, rawQuery);
  req.path = normalizePath(rawPath);
  req.rawQuery.assign(rawQuery);
  // The header strings of the request before are written over.
  size_t n = 0;
  for (const auto& f : m) {
    if (n < req.headers.size()) {
      req.headers[n].first.assign(f.name_string());
      req.headers[n].second.assign(f.value());
    } else {
      req.headers.emplace_back(f.name_string(), f.value());
    }
    ++n;
  }
  req.headers.resize(n);
  req.body = std::move(m.body());
  req.connectionNumber = conn;
  req.requestNumber = num;
}

// What a connection keeps between requests: its socket, its registration
// with its loop and its numbers. An idle connection is only this; a
// session (a coroutine) serves it from its next bytes until it has no
// request left. Owned by its loop.
struct Connection final : Owned {
  Connection(Shared& s, EventLoop& l, Fd fd, uint64_t n)
      : sh(s), loop(l), sock(std::move(fd)), connNo(n) {}
  ~Connection() override {
    // The request under way first, with what it holds (a child), then the
    // registration while the socket is open. Off its loop's count before
    // the peer can see the end, so that the peer's next connection finds
    // the loop as it now is.
    session = Task<>();
    watch.reset();
    loop.connections().fetch_sub(1, std::memory_order_relaxed);
    flushLines();  // what was logged about the connection, before its end
    ::shutdown(sock.get(), SHUT_WR);
    sock.reset();
    sh.active.fetch_sub(1, std::memory_order_relaxed);
  }

  // Waits for the next bytes without a session. A new connection has had
  // no event yet, and a session ends open only once a read found the
  // socket empty: either way the next bytes bring an event, and a session
  // never starts inside the one before it.
  void idle() { EventLoop::stateOf(*watch).onIdleReadable(&Connection::wake, this); }
  // Starts a session; its end (ended()) may delete the connection, so
  // nothing follows its start.
  static void wake(void* self);
  static void ended(void* self) {
    auto* c = static_cast<Connection*>(self);
    // A session that an exception ended left its connection in no known
    // state: it closes, and the loop serves on.
    bool open = c->open && !c->session.failed();
    c->session = Task<>();
    if (open) {
      c->idle();
    } else {
      delete c;
    }
  }

  Shared& sh;
  EventLoop& loop;
  Fd sock;
  const uint64_t connNo;
  uint64_t requestNo = 0;
  std::unique_ptr<Watch> watch;
  Task<> session;
  bool open = true;  // the session's verdict: wait for more, or close
};

// One wake of a connection: requests read from its bytes and answered
// until none is left (it then waits idle again) or the connection ends.
// Lives in the frame of its coroutine, on the connection's loop.
class Session final {
 public:
  explicit Session(Connection& c)
      : c_(c),
        server_(c.sh.opts.ServerName),
        scratch_(takeScratch()),
        buf_(scratch_->buf),
        head_(scratch_->head),
        req_(scratch_->req),
        resp_(scratch_->resp) {}
  ~Session() { giveBack(std::move(scratch_)); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Serves requests one after another while their bytes come without a
  // wait (pipelined ones, or more that the socket holds), all in this one
  // frame; ends once the socket holds nothing between two requests, and
  // the connection then waits idle.
  Task<> run() {
    for (;;) {
      Next next = co_await readRequest();
      if (next == Next::idle) co_return;
      if (next == Next::end) break;
      resp_.reset();
      co_await c_.sh.handler.handle(req_, resp_, c_.loop);
      head_.clear();
      appendHead(head_, server_, httpDate(), resp_, conn_);
      bool sent = co_await send(head_, body(), true);
      // The answer's bytes go; the room stays for the next one.
      resp_.reset();
      req_.body.clear();
      if (!sent || !keepAlive_) break;
    }
    c_.open = false;
  }

 private:
  int fd() const { return c_.sock.get(); }

  // Room for the next read in the buffer; empty when it is full.
  std::span<char> room() {
    size_t left = buf_.max_size() - buf_.size();
    size_t want = std::min(left, std::max(kReadSize, buf_.capacity() - buf_.size()));
    if (want == 0) return {};
    auto b = buf_.prepare(want);
    return {static_cast<char*>(b.data()), b.size()};
  }

  // What readRequest found: a request, nothing yet between two requests,
  // or the connection's end.
  enum class Next { request, idle, end };

  // Parses one request with a fresh parser and makes it the plain request
  // record. A request the transport refuses gets its answer here; end
  // then, and when the peer went away.
  Task<Next> readRequest() {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    error_code ec;
    size_t headerBytes = 0;
    bool body = false;
    // What the buffer holds is parsed at once; only a request still
    // incomplete waits for the socket.
    for (;;) {
      size_t used = parseBuffered(parser, ec, body);
      if (!body) headerBytes += used;
      if (ec) break;
      if (!body && parser.is_header_done()) {
        // The parser applies its header limit to the request line and to
        // the header fields apart; the whole header, blank line included,
        // must fit in the limit.
        if (headerBytes > kHeaderLimit) {
          ec = bhttp::error::header_limit;
          break;
        }
        // Without chunked as the last coding a body's length cannot be
        // known: serving such a request would let the next one hide in
        // its body.
        if (parser.get().count(bhttp::field::transfer_encoding) != 0 && !parser.chunked()) {
          ec = bhttp::error::bad_transfer_encoding;
          break;
        }
        if (parser.is_done()) break;
        const auto& h = parser.get();
        auto expect = h.find(bhttp::field::expect);
        if (expect != h.end() && beast::iequals(expect->value(), "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          bool sent = co_await send(kContinue, {}, false);
          if (!sent) co_return Next::end;
        }
        parser.eager(true);
        body = true;
        continue;
      }
      if (body && parser.is_done()) break;
      std::span<char> space = room();
      if (space.empty()) {
        ec = bhttp::error::buffer_overflow;
        break;
      }
      // Between two requests (nothing of the next one here yet) the
      // socket is read without a wait: holding nothing, the session ends
      // and the connection waits idle without it.
      ssize_t got;
      if (buf_.size() == 0 && !parser.got_some()) {
        got = EventLoop::stateOf(*c_.watch).readNow(space);
        if (got == -EAGAIN) co_return Next::idle;
      } else {
        got = co_await c_.watch->readSome(space);
      }
      if (got > 0) {
        buf_.commit(static_cast<size_t>(got));
        continue;
      }
      if (got < 0) {
        ec = systemError(static_cast<int>(-got));
      } else if (!parser.got_some()) {
        ec = bhttp::error::end_of_stream;
      } else {
        parser.put_eof(ec);
        if (!ec) ec = bhttp::error::partial_message;
      }
      break;
    }
    if (ec) {
      if (ec == bhttp::error::end_of_stream) co_return Next::end;
      if (ec == bhttp::error::header_limit) {
        std::string answer = errorAnswer(server_, 431, "Too big request header");
        co_await send(answer, {}, false);
        co_return Next::end;
      }
      if (peerWentAway(ec)) co_return Next::end;
      logConnectionError(fd(), ec);
      std::string answer = errorAnswer(server_, 400, "Error when parsing request");
      co_await send(answer, {}, false);
      co_return Next::end;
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
    fillRequest(req_, message, c_.connNo, ++c_.requestNo);
    co_return Next::request;
  }

  // Feeds the buffered bytes to the parser until the header (or, with
  // wholeMessage, the message) is complete or the bytes run out; returns
  // the bytes parsed. ec is left clear when more bytes are needed.
  size_t parseBuffered(Parser& parser, error_code& ec, bool wholeMessage) {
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

  // Writes head and body, waiting while the socket is full. False when
  // the write failed (logged with logFailure, unless the peer went away).
  Task<bool> send(std::string_view head, std::string_view body, bool logFailure) {
    // The lines logged before (the request's line) go out first, with
    // those of the loop's round.
    co_await c_.loop.linesOut();
    size_t sent = 0;
    for (;;) {
      int err = sendNow(fd(), head, body, sent);
      if (err == 0) co_return true;
      if (err != EAGAIN) {
        error_code ec = systemError(err);
        if (logFailure && !peerWentAway(ec)) logConnectionError(fd(), ec);
        co_return false;
      }
      co_await c_.watch->writable();
    }
  }

  std::string_view body() const {
    return isHead_ ? std::string_view() : std::string_view(resp_.body);
  }

  Connection& c_;
  const std::string& server_;
  std::unique_ptr<Scratch> scratch_;
  beast::flat_buffer& buf_;
  std::string& head_;
  // The request being served and its answer.
  Request& req_;
  Response& resp_;
  ConnHeader conn_ = ConnHeader::none;
  bool keepAlive_ = false;
  bool isHead_ = false;
};

Task<> serve(Connection& c) {
  Session s(c);
  co_await s.run();
}

void Connection::wake(void* self) {
  auto* c = static_cast<Connection*>(self);
  c->open = true;
  c->session = serve(*c);
  c->session.onDone(&Connection::ended, c);
  c->session.start();
}

}  // namespace

void serveConnection(Shared& sh, EventLoop& loop, Fd sock, uint64_t connNo) {
  auto* c = new Connection(sh, loop, std::move(sock), connNo);
  loop.own(c);
  auto w = loop.watch(c->sock.get());
  if (!w) {
    delete c;
    return;
  }
  c->watch = std::move(*w);
  c->idle();
}

namespace {

// How long a refused connection's bytes are drained at most.
constexpr auto kDrainBound = std::chrono::seconds(1);

// A refused connection once its 503 has gone and its write side is shut:
// the peer's bytes are read and dropped until it closes (or fails, or the
// bound passes), and only then is it closed, since closing with bytes
// unread resets it, and a reset can discard the 503 before the peer reads
// it (or fail the peer's write of its request). Owned by its loop.
struct Refused final : Owned {
  explicit Refused(Fd fd) : sock(std::move(fd)) {}
  ~Refused() override {
    drain = Task<>();
    bound.reset();
    watch.reset();
  }

  static void ended(void* self) { delete static_cast<Refused*>(self); }

  Fd sock;
  std::unique_ptr<Watch> watch;
  std::unique_ptr<Deadline> bound;
  Task<> drain;
};

Task<> drainRefused(Refused& r) {
  // What is read is dropped: one buffer serves every refused connection of
  // this thread, made by the first (most threads never refuse one).
  constexpr size_t kDropped = 64u << 10;
  static thread_local std::unique_ptr<char[]> dropped;
  if (!dropped) dropped = std::make_unique_for_overwrite<char[]>(kDropped);
  for (;;) {
    ssize_t n = co_await r.watch->readSome(std::span<char>(dropped.get(), kDropped));
    if (n <= 0) break;  // the peer's end, a failure, or the bound
  }
}

}  // namespace

void refuseConnection(EventLoop& loop, Fd sock, const std::string& server) {
  // A fresh connection's send buffer is empty: the short answer fits.
  std::string answer =
      errorAnswer(server, 503, "The server has too many open connections; try again later");
  (void)::send(sock.get(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(sock.get(), SHUT_WR);
  auto* r = new Refused(std::move(sock));
  loop.own(r);
  auto w = loop.watch(r->sock.get());
  if (!w) {
    delete r;  // closed at once, as it must be without a watch
    return;
  }
  r->watch = std::move(*w);
  r->bound = loop.deadline([r] { r->watch->cancel(); });
  r->bound->after(kDrainBound);
  r->drain = drainRefused(*r);
  r->drain.onDone(&Refused::ended, r);
  r->drain.start();  // may end, and delete r, at once
}

}  // namespace tarvex::http
