// The listener and the event loops: one loop accepts on the listener and
// hands each new connection to the loop serving the fewest (itself among
// equals), which registers it in its own reactor. The loops are sized from
// the machine (core/os.hpp).
#include "http/server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/os.hpp"
#include "http/event_loop.hpp"
#include "http/session.hpp"
#include "http/workers.hpp"

namespace tarvex::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;

constexpr auto tok = asio::as_tuple(asio::use_awaitable);

void setCloexec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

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

// Each event loop holds three descriptors of its own (epoll, event, timer);
// the accepting one also the listener.
constexpr size_t kDescriptorsPerLoop = 3;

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

struct Server::State {
  Shared shared;
  std::unique_ptr<WorkerPool> workers;
  std::vector<std::unique_ptr<EventLoop>> loops;
  std::unique_ptr<tcp::acceptor> acceptor;  // on loops[0]
  std::vector<std::thread> threads;         // one per loop
  int port = 0;

  std::mutex mu;  // guards ended, failure
  std::condition_variable endedCv;
  bool ended = false;
  Error failure;

  void end(Error e) {
    {
      std::lock_guard lock(mu);
      if (ended) return;
      ended = true;
      failure = std::move(e);
    }
    endedCv.notify_all();
  }

  // The loop serving the fewest connections; the accepting one among
  // equals.
  EventLoop& leastLoaded() {
    EventLoop* best = loops[0].get();
    size_t fewest = best->connections().load(std::memory_order_relaxed);
    for (auto& l : loops) {
      size_t n = l->connections().load(std::memory_order_relaxed);
      if (n < fewest) {
        best = l.get();
        fewest = n;
      }
    }
    return *best;
  }

  // Serves an accepted connection on `to`: at once when that is the
  // accepting loop, else its descriptor moves there, to be registered in
  // that loop's reactor.
  void handOff(EventLoop& to, tcp::socket sock, uint64_t connNo) {
    to.connections().fetch_add(1, std::memory_order_relaxed);
    if (&to == loops[0].get()) return serveConnection(shared, to, std::move(sock), connNo);
    boost::system::error_code ec;
    auto protocol = sock.local_endpoint(ec).protocol();
    int fd = ec ? -1 : sock.release(ec);
    if (ec || fd < 0) {
      to.connections().fetch_sub(1, std::memory_order_relaxed);
      shared.active.fetch_sub(1, std::memory_order_relaxed);
      return;  // the socket closes with sock
    }
    asio::post(to.io(), [this, &to, protocol, fd, connNo] {
      tcp::socket moved(to.io());
      boost::system::error_code aec;
      moved.assign(protocol, fd, aec);
      if (aec) {
        ::close(fd);
        to.connections().fetch_sub(1, std::memory_order_relaxed);
        shared.active.fetch_sub(1, std::memory_order_relaxed);
        return;
      }
      serveConnection(shared, to, std::move(moved), connNo);
    });
  }

  // Accepts until a permanent error, which ends serving. A temporary one is
  // logged and accepting resumes a second later, while the loops serve on.
  awaitable<void> acceptLoop() {
    asio::steady_timer pause(loops[0]->io());
    for (;;) {
      auto [ec, sock] = co_await acceptor->async_accept(tok);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        if (temporaryAcceptError(ec)) {
          logf("http: accept error: {}; retrying in 1s", ec.message());
          pause.expires_after(std::chrono::seconds(1));
          co_await pause.async_wait(tok);
          continue;
        }
        logf("http: permanent accept error: {}", ec.message());
        end(Error{"accept: " + ec.message()});
        co_return;
      }
      setCloexec(sock.native_handle());
      boost::system::error_code ignored;
      sock.set_option(asio::socket_base::keep_alive(false), ignored);
      sock.set_option(tcp::no_delay(true), ignored);
      if (shared.active.fetch_add(1, std::memory_order_relaxed) >= shared.opts.MaxConnections) {
        shared.active.fetch_sub(1, std::memory_order_relaxed);
        asio::co_spawn(loops[0]->io(), refuseConnection(std::move(sock), shared.opts.ServerName),
                       asio::detached);
        continue;
      }
      uint64_t connNo = shared.connections.fetch_add(1, std::memory_order_relaxed) + 1;
      handOff(leastLoaded(), std::move(sock), connNo);
    }
  }
};

Result<std::unique_ptr<Server>> Server::Start(ServerOptions opts, Handler handler) {
  std::unique_ptr<Server> server(new Server);
  State& st = *server->st_;
  st.shared.opts = std::move(opts);
  st.shared.handler = std::move(handler);
  const ServerOptions& o = st.shared.opts;

  WorkerOptions workerOpts;
  workerOpts.MaxWorkers = o.Workers ? o.Workers : workerCount();
  workerOpts.OnStart = [] { (void)runThisThreadOn({}); };
  auto workers = WorkerPool::Create(std::move(workerOpts));
  if (!workers) return std::unexpected(workers.error());
  st.workers = std::move(*workers);

  // Where descriptors run out before all loops are made, fewer loops serve.
  size_t count = o.Threads ? o.Threads : eventLoopCount();
  for (size_t i = 0; i < count; ++i) {
    try {
      st.loops.push_back(std::make_unique<EventLoop>(*st.workers));
    } catch (const boost::system::system_error& e) {
      if (st.loops.empty()) return fail(std::string("event loop: ") + e.what());
      break;
    }
  }

  auto endpoint = resolveListenAddress(o.ListenAddress, st.loops[0]->io());
  if (!endpoint) return std::unexpected(endpoint.error());
  st.acceptor = std::make_unique<tcp::acceptor>(st.loops[0]->io());
  tcp::acceptor& acceptor = *st.acceptor;
  boost::system::error_code ec;
  std::string prefix = "listen tcp " + o.ListenAddress + ": ";
  acceptor.open(endpoint->protocol(), ec);
  if (ec) return fail(prefix + "socket: " + ec.message());
  setCloexec(acceptor.native_handle());
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(*endpoint, ec);
  if (ec) return fail(prefix + "bind: " + ec.message());
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(prefix + "listen: " + ec.message());
  st.port = acceptor.local_endpoint(ec).port();

  asio::co_spawn(st.loops[0]->io(), st.acceptLoop(), asio::detached);
  // A loop whose thread the system refuses (a task limit) is left out
  // together with the ones after it; none has a connection yet. Without
  // the first one nothing serves.
  for (size_t i = 0; i < st.loops.size(); ++i) {
    try {
      st.threads.emplace_back([&loop = *st.loops[i], i] {
        auto guard = asio::make_work_guard(loop.io());
        loop.placeOn(i);
        loop.io().run();
      });
    } catch (const std::system_error& e) {
      if (i == 0) return fail(std::string("event loop: ") + e.what());
      st.loops.resize(i);
      break;
    }
  }
  return server;
}

Server::Server() : st_(std::make_unique<State>()) {}

Server::~Server() {
  Stop();
  for (auto& t : st_->threads) t.join();
  // Workers first (a running task finishes, queued ones are dropped), then
  // the requests still waiting (their children are killed and reaped),
  // then the loops with their connections.
  st_->workers.reset();
  st_->acceptor.reset();
  for (auto& l : st_->loops) l->abandonTasks();
  st_->loops.clear();
}

Result<> Server::Wait() {
  std::unique_lock lock(st_->mu);
  st_->endedCv.wait(lock, [this] { return st_->ended; });
  if (st_->failure.message.empty()) return {};
  return std::unexpected(st_->failure);
}

void Server::Stop() {
  st_->end(Error{});
  for (auto& l : st_->loops) l->io().stop();
}

int Server::port() const { return st_->port; }

Result<> ListenAndServe(const ServerOptions& opts, Handler handler) {
  auto server = Server::Start(opts, std::move(handler));
  if (!server) return std::unexpected(server.error());
  auto served = (*server)->Wait();
  // Serving ended for good; the caller ends the process, with whatever the
  // requests under way hold.
  (void)server->release();
  return served;
}

}  // namespace tarvex::http
