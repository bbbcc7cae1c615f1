#include "http/server.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/loop.hpp"
#include "core/task.hpp"
#include "core/urlcode.hpp"
#include "http/blocking.hpp"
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

void setCloexec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// A descriptor watched by one event loop. The state that a pending
// operation's handler touches is shared with it, so that a Watch destroyed
// while a wait is pending (its task was) leaves the handler nothing to
// resume.
class LoopWatch final : public Watch {
 public:
  static Result<std::unique_ptr<Watch>> make(asio::io_context& io, int fd) {
    auto st = std::make_shared<State>(io);
    boost::system::error_code ec;
    st->desc.assign(fd, ec);
    if (ec) return fail("watch: " + ec.message());
    return std::unique_ptr<Watch>(new LoopWatch(std::move(st)));
  }
  ~LoopWatch() override {
    st_->op = nullptr;
    // Deregisters the descriptor (a pending operation ends unresumed);
    // the descriptor stays open, its owner's.
    st_->desc.release();
  }

  void cancel() override {
    if (st_->op == nullptr) return;
    boost::system::error_code ignored;
    st_->desc.cancel(ignored);
  }

 protected:
  void start(Op& op) override {
    st_->op = &op;
    auto done = [st = st_](const boost::system::error_code& ec, ssize_t result) {
      Op* o = st->op;
      if (o == nullptr) return;
      st->op = nullptr;
      o->result = result;
      if (ec == asio::error::operation_aborted) o->result = o->kind == Kind::read ? -ECANCELED : 0;
      o->waiter.resume();
    };
    switch (op.kind) {
      case Kind::read:
        // A read rather than a wait for readiness: it is tried at once, and
        // the reactor keeps the registration it made for reads (a wait
        // would change it each time).
        st_->desc.async_read_some(
            asio::buffer(op.buf.data(), op.buf.size()),
            [done](const boost::system::error_code& ec, size_t n) {
              ssize_t r = static_cast<ssize_t>(n);
              if (ec == asio::error::eof) {
                r = 0;
              } else if (ec) {
                r = -(ec.category() == asio::error::get_system_category() ? ec.value() : EIO);
              }
              done(ec, r);
            });
        return;
      case Kind::readable:
      case Kind::writable:
        st_->desc.async_wait(op.kind == Kind::readable ? asio::posix::descriptor_base::wait_read
                                                       : asio::posix::descriptor_base::wait_write,
                             [done](const boost::system::error_code& ec) { done(ec, ec ? 0 : 1); });
        return;
    }
  }

 private:
  struct State {
    explicit State(asio::io_context& io) : desc(io) {}
    asio::posix::stream_descriptor desc;
    Op* op = nullptr;  // the pending wait; null when none or abandoned
  };
  explicit LoopWatch(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

// A time limit on one event loop; as with LoopWatch, its handler shares the
// state, and an armed limit that is armed again, disarmed or destroyed never
// runs its action.
class LoopDeadline final : public Deadline {
 public:
  LoopDeadline(asio::io_context& io, std::function<void()> fn)
      : st_(std::make_shared<State>(io, std::move(fn))) {}
  ~LoopDeadline() override {
    st_->fn = nullptr;
    st_->timer.cancel();
  }
  void at(Clock::time_point when) override {
    uint64_t armed = ++st_->armed;
    if (when == Clock::time_point::max()) {
      st_->timer.cancel();
      return;
    }
    st_->timer.expires_at(when);
    st_->timer.async_wait([st = st_, armed](const boost::system::error_code& ec) {
      if (!ec && armed == st->armed && st->fn) st->fn();
    });
  }

 private:
  struct State {
    State(asio::io_context& io, std::function<void()> f) : timer(io), fn(std::move(f)) {}
    asio::steady_timer timer;
    std::function<void()> fn;
    uint64_t armed = 0;  // which arming may fire
  };
  std::shared_ptr<State> st_;
};

// The waiting interface of the requests an event loop serves.
class EventLoop final : public Loop {
 public:
  EventLoop(asio::io_context& io, BlockingExecutor& workers) : io_(io), workers_(workers) {}
  Result<std::unique_ptr<Watch>> watch(int fd) override { return LoopWatch::make(io_, fd); }
  std::unique_ptr<Deadline> deadline(std::function<void()> fn) override {
    return std::make_unique<LoopDeadline>(io_, std::move(fn));
  }

 protected:
  void runOnWorker(std::move_only_function<void()> fn, std::coroutine_handle<> h) override {
    workers_.submit([this, fn = std::move(fn), h]() mutable {
      fn();
      asio::post(io_, [h] { h.resume(); });
    });
  }

 private:
  asio::io_context& io_;
  BlockingExecutor& workers_;
};

struct Shared {
  ServerOptions opts;
  Handler handler;
  std::unique_ptr<BlockingExecutor> workers;
  std::atomic<uint64_t> connections{0};  // connection numbers handed out
  std::atomic<size_t> active{0};         // connections being served
};

// Waits, in an awaitable of the transport, for a started task to end.
awaitable<void> awaitTask(Task<>& task) {
  auto init = [&task](auto handler) {
    using H = decltype(handler);
    struct End {
      explicit End(H&& h) : handler(std::move(h)) {}
      H handler;
      static void done(void* p) {
        std::unique_ptr<End> self(static_cast<End*>(p));
        auto ex = asio::get_associated_executor(self->handler);
        asio::post(ex, std::move(self->handler));
      }
    };
    task.onDone(&End::done, new End(std::move(handler)));
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(init),
                                                                       asio::use_awaitable);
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
  Connection(tcp::socket s, uint64_t n, std::atomic<size_t>& onLoop, EventLoop& l)
      : sock(std::move(s)), connNo(n), loopConnections(onLoop), loop(l) {}
  tcp::socket sock;
  const uint64_t connNo;
  std::atomic<size_t>& loopConnections;  // of the loop that serves it
  EventLoop& loop;                       // the waiting interface of that loop
  uint64_t requestNo = 0;
  // What the wait for readiness reads: enough for a small request, so that
  // one read both ends the idle wait and takes the request. A request that
  // fills it has the rest read by the session.
  std::array<char, kInboxSize> inbox;
};

void endConnection(Shared& sh, Connection& c) {
  // Off its loop's count before the peer can see the end, so that the
  // peer's next connection finds the loop as it now is.
  c.loopConnections.fetch_sub(1, std::memory_order_relaxed);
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
    if (!work.done()) co_await awaitTask(work);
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

awaitable<void> refuseConnection(tcp::socket sock, const std::string& server) {
  std::string answer =
      errorAnswer(server, 503, "The server has too many open connections; try again later");
  co_await asio::async_write(sock, asio::buffer(answer), tok);
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  sock.close(ignored);
}

// Accept failures that come and go (descriptors or memory running out, a
// peer that gave up during the handshake) are retried after a second.
bool temporaryAcceptError(const boost::system::error_code& ec) {
  if (ec.category() != asio::error::get_system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
    case ECONNRESET: return true;
    default: return false;
  }
}

// An event loop and the number of connections it serves.
struct LoopLoad {
  asio::io_context* loop = nullptr;
  std::unique_ptr<EventLoop> waits;  // what its requests wait with
  std::atomic<size_t> connections{0};
};

// What the event loops' accept loops share: whether serving ended for
// good, until when a retried accept error is not logged again, and every
// loop's load.
struct AcceptState {
  explicit AcceptState(size_t loopCount) : loads(loopCount) {}
  Error failure;  // set on the first loop, which then stops
  std::atomic<bool> failed{false};
  std::atomic<int64_t> quietUntil{0};  // steady clock, nanoseconds
  std::vector<LoopLoad> loads;

  // The loop serving the fewest connections; the accepting one among equals.
  LoopLoad& leastLoaded(LoopLoad& own) {
    LoopLoad* best = &own;
    size_t fewest = own.connections.load(std::memory_order_relaxed);
    for (auto& l : loads) {
      size_t n = l.connections.load(std::memory_order_relaxed);
      if (n < fewest) {
        best = &l;
        fewest = n;
      }
    }
    return *best;
  }
};

// Serves an accepted connection on the loop `to`: at once when that is the
// accepting loop, else its descriptor moves there (the loop registers it in
// its own reactor).
void serveOn(Shared& sh, LoopLoad& to, asio::io_context& accepting, tcp::socket sock,
             uint64_t connNo) {
  to.connections.fetch_add(1, std::memory_order_relaxed);
  if (to.loop == &accepting) {
    serveWhenReadable(
        sh, std::make_unique<Connection>(std::move(sock), connNo, to.connections, *to.waits));
    return;
  }
  boost::system::error_code ec;
  auto protocol = sock.local_endpoint(ec).protocol();
  int fd = ec ? -1 : sock.release(ec);
  if (ec || fd < 0) {
    auto c = std::make_unique<Connection>(std::move(sock), connNo, to.connections, *to.waits);
    endConnection(sh, *c);
    return;
  }
  asio::post(*to.loop, [&sh, &to, protocol, fd, connNo] {
    tcp::socket moved(*to.loop);
    boost::system::error_code aec;
    moved.assign(protocol, fd, aec);
    if (aec) ::close(fd);
    auto c = std::make_unique<Connection>(std::move(moved), connNo, to.connections, *to.waits);
    if (aec) {
      endConnection(sh, *c);
      return;
    }
    serveWhenReadable(sh, std::move(c));
  });
}

// Every event loop accepts on the one listener, each through a descriptor
// of its own registered in its own reactor: a new connection is taken by a
// loop that gets to it first, so an idle loop takes it at once and a busy one
// only once it has served what it had. The loop serving the fewest
// connections serves it (the accepting loop among equals), so that clients
// connecting at once, which one loop takes together, spread over the loops.
// Loops that find nothing left to accept go on waiting. A temporary error pauses each loop
// that meets it for a second, logged once for all of them; a permanent one
// ends serving.
awaitable<void> acceptLoop(tcp::acceptor& acceptor, LoopLoad& own, Shared& sh, AcceptState& st,
                           asio::io_context& home) {
  asio::io_context& loop = *own.loop;
  asio::steady_timer pause(loop);
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(loop, tok);
    if (ec) {
      if (st.failed.load(std::memory_order_relaxed)) co_return;
      if (temporaryAcceptError(ec)) {
        int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
        int64_t quiet = st.quietUntil.load(std::memory_order_relaxed);
        if (now >= quiet &&
            st.quietUntil.compare_exchange_strong(
                quiet, now + std::chrono::nanoseconds(std::chrono::seconds(1)).count(),
                std::memory_order_relaxed)) {
          logf("http: accept error: {}; retrying in 1s", ec.message());
        }
        pause.expires_after(std::chrono::seconds(1));
        co_await pause.async_wait(tok);
        continue;
      }
      if (st.failed.exchange(true)) co_return;
      logf("http: permanent accept error: {}", ec.message());
      asio::post(home, [&st, &home, message = ec.message()] {
        st.failure = Error{"accept: " + message};
        home.stop();
      });
      co_return;
    }
    setCloexec(sock.native_handle());
    boost::system::error_code ignored;
    sock.set_option(asio::socket_base::keep_alive(false), ignored);
    sock.set_option(tcp::no_delay(true), ignored);
    // Counted before the check, so that loops accepting at once cannot
    // together pass the limit.
    if (sh.active.fetch_add(1, std::memory_order_relaxed) >= sh.opts.MaxConnections) {
      sh.active.fetch_sub(1, std::memory_order_relaxed);
      asio::co_spawn(loop, refuseConnection(std::move(sock), sh.opts.ServerName), asio::detached);
      continue;
    }
    uint64_t connNo = sh.connections.fetch_add(1, std::memory_order_relaxed) + 1;
    serveOn(sh, st.leastLoaded(own), loop, std::move(sock), connNo);
  }
}

Result<tcp::endpoint> resolveListenAddress(const std::string& address, asio::io_context& ioc) {
  std::string prefix = "listen tcp " + address + ": ";
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return fail(prefix + "missing port in address");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  // A numeric port must fit in 16 bits; the resolver would take 105537 as
  // 40001 without a word.
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos &&
      (port.size() > 5 || std::stoul(port) > 65535)) {
    return fail(prefix + "invalid port " + port);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = "0.0.0.0";
  tcp::resolver resolver(ioc);
  boost::system::error_code ec;
  auto results = resolver.resolve(tcp::v4(), host, port, ec);
  if (ec) return fail(prefix + ec.message());
  if (results.empty()) return fail(prefix + "no IPv4 address for host");
  return results.begin()->endpoint();
}

// The CPUs this process may run on (its affinity mask), at least one.
size_t usableCpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// The soft limit of open descriptors; 0 when unknown or unlimited.
size_t openFileLimit() {
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<size_t>(lim.rlim_cur);
}

// Each event loop holds four descriptors of its own (epoll, event, timer and
// its duplicate of the listener's).
constexpr size_t kDescriptorsPerLoop = 4;

// One event loop per usable CPU, the count that served pings best on a quiet
// machine (bench/README.md). The loops take at most a quarter of the
// descriptor limit, so that a low limit leaves room for connections and
// children.
size_t eventLoopCount() {
  size_t n = usableCpus();
  if (size_t fds = openFileLimit(); fds != 0) {
    n = std::min(n, std::max<size_t>(1, fds / 4 / kDescriptorsPerLoop));
  }
  return n;
}

// The tasks (threads and processes) this process may have: the smaller of
// RLIMIT_NPROC and its cgroup's pids.max; 0 when neither limits it.
size_t taskBudget() {
  size_t budget = 0;
  auto lower = [&](size_t v) {
    if (v != 0 && (budget == 0 || v < budget)) budget = v;
  };
  struct rlimit lim;
  if (getrlimit(RLIMIT_NPROC, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    lower(static_cast<size_t>(lim.rlim_cur));
  }
  // The unified hierarchy's line "0::/path" names the process's cgroup.
  std::FILE* f = std::fopen("/proc/self/cgroup", "re");
  if (f == nullptr) return budget;
  char line[4096];
  std::string path;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::string_view l(line);
    if (l.starts_with("0::")) {
      path = std::string(l.substr(3));
      if (!path.empty() && path.back() == '\n') path.pop_back();
    }
  }
  std::fclose(f);
  if (path.empty()) return budget;
  std::FILE* m = std::fopen(("/sys/fs/cgroup" + path + "/pids.max").c_str(), "re");
  if (m == nullptr) return budget;
  unsigned long long v = 0;
  if (std::fscanf(m, "%llu", &v) == 1) lower(static_cast<size_t>(v));  // "max" reads nothing
  std::fclose(m);
  return budget;
}

// Workers for processor work (password hashes, large form bodies) and the
// short system calls that start children: one per usable CPU, at least two,
// and at most a tenth of the task budget, which children and the threads
// rrdtool starts need more.
size_t workerCount() {
  size_t n = std::max<size_t>(2, usableCpus());
  if (size_t budget = taskBudget(); budget != 0) n = std::min(n, std::max<size_t>(1, budget / 10));
  return n;
}

}  // namespace

void raiseOpenFileLimit() {
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

Result<> ListenAndServe(const ServerOptions& opts, Handler handler) {
  size_t threads = opts.Threads ? opts.Threads : eventLoopCount();

  // The loops, like everything serving uses, live as long as the process.
  // Where descriptors run out before all are made, fewer loops serve.
  auto& loops = *new std::vector<std::unique_ptr<asio::io_context>>();
  for (size_t i = 0; i < threads; ++i) {
    try {
      auto loop = std::make_unique<asio::io_context>(1);
      // A loop makes its reactor (an epoll, an event and a timer descriptor)
      // on first use; made now, a loop's first connection cannot fail for
      // want of descriptors later, when they may have run out.
      asio::steady_timer warm(*loop);
      loops.push_back(std::move(loop));
    } catch (const boost::system::system_error& e) {
      if (loops.empty()) return fail(std::string("event loop: ") + e.what());
      break;
    }
  }
  asio::io_context& home = *loops[0];

  auto endpoint = resolveListenAddress(opts.ListenAddress, home);
  if (!endpoint) return std::unexpected(endpoint.error());

  tcp::acceptor acceptor(home);
  boost::system::error_code ec;
  std::string prefix = "listen tcp " + opts.ListenAddress + ": ";
  acceptor.open(endpoint->protocol(), ec);
  if (ec) return fail(prefix + "socket: " + ec.message());
  setCloexec(acceptor.native_handle());
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(*endpoint, ec);
  if (ec) return fail(prefix + "bind: " + ec.message());
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(prefix + "listen: " + ec.message());

  BlockingOptions workerOpts;
  workerOpts.MaxWorkers = opts.Workers ? opts.Workers : workerCount();
  auto workers = BlockingExecutor::Create(std::move(workerOpts));
  if (!workers) return std::unexpected(workers.error());
  // Shared lives as long as the process: sessions and workers reference it.
  auto* sh = new Shared{opts, std::move(handler), std::move(*workers), {}, {}};

  // A loop whose thread the system refuses (a task limit) is left out
  // together with the ones after it; none has a connection yet.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  guards.push_back(asio::make_work_guard(home));
  for (size_t i = 1; i < loops.size(); ++i) {
    guards.push_back(asio::make_work_guard(*loops[i]));
    if (!startDetachedThread([&loop = *loops[i]] { loop.run(); })) {
      guards.pop_back();
      loops.resize(i);
      break;
    }
  }
  auto* accepting = new AcceptState(loops.size());
  for (size_t i = 0; i < loops.size(); ++i) {
    accepting->loads[i].loop = loops[i].get();
    accepting->loads[i].waits = std::make_unique<EventLoop>(*loops[i], *sh->workers);
  }
  // Each further loop accepts through a duplicate of the listener's
  // descriptor; a loop without one (descriptors ran out) only serves.
  asio::co_spawn(home, acceptLoop(acceptor, accepting->loads[0], *sh, *accepting, home),
                 asio::detached);
  for (size_t i = 1; i < loops.size(); ++i) {
    int fd = ::fcntl(acceptor.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;
    auto* own = new tcp::acceptor(*loops[i]);
    own->assign(endpoint->protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      delete own;
      break;
    }
    asio::co_spawn(*loops[i], acceptLoop(*own, accepting->loads[i], *sh, *accepting, home),
                   asio::detached);
  }
  home.run();
  // Serving ended for good; the caller ends the process.
  return std::unexpected(accepting->failure);
}

}  // namespace tarvex::http
