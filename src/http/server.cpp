// The listener and the event loops: one loop accepts on the listener and
// hands each new connection to the loop serving the fewest (itself among
// equals), which registers it in its own reactor. The loops are sized from
// the machine (core/os.hpp).
#include "http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <latch>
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

// Accept failures that come and go (descriptors or memory running out, a
// peer that gave up during the handshake) are retried after a second.
bool temporaryAcceptError(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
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

Result<sockaddr_in> resolveListenAddress(const std::string& address) {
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
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.empty() ? "0" : port.c_str(), &hints, &found);
  if (rc != 0) {
    return fail(prefix + (rc == EAI_SYSTEM ? errnoText(errno) : std::string(::gai_strerror(rc))));
  }
  sockaddr_in a{};
  bool any = found != nullptr && found->ai_addrlen == sizeof a;
  if (any) std::memcpy(&a, found->ai_addr, sizeof a);
  ::freeaddrinfo(found);
  if (!any) return fail(prefix + "no IPv4 address for host");
  return a;
}

// Each event loop holds two descriptors of its own (epoll, event); the
// accepting one also the listener.
constexpr size_t kDescriptorsPerLoop = 2;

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

// A std::thread for fn; the system's refusal as an error.
Result<std::thread> startThread(std::move_only_function<void()> fn) {
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
}

}  // namespace

struct Server::State {
  Shared shared;
  std::unique_ptr<WorkerPool> workers;
  // Fixed once the gate is open: nothing that serves sees it change.
  std::vector<std::unique_ptr<EventLoop>> loops;
  std::vector<std::thread> threads;  // one per loop
  int port = 0;

  // The loops' threads wait here until every one has started and the
  // listener is in place. Opened once, by the owner.
  std::latch gate{1};
  bool gateOpen = false;
  void openGate() {
    if (!std::exchange(gateOpen, true)) gate.count_down();
  }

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
  // accepting loop, else on that loop's thread, to be registered there.
  void handOff(EventLoop& to, Fd sock, uint64_t connNo) {
    to.connections().fetch_add(1, std::memory_order_relaxed);
    if (&to == loops[0].get()) return serveConnection(shared, to, std::move(sock), connNo);
    to.post([this, &to, sock = std::move(sock), connNo]() mutable {
      serveConnection(shared, to, std::move(sock), connNo);
    });
  }
};

namespace {

// The listening socket, on the first loop: accepts until the socket has no
// connection left, and hands each to the loop serving the fewest.
class Listener final : public Owned, public Registered {
 public:
  Listener(Server::State& st, Fd fd) : st_(st), fd_(std::move(fd)) {}
  // Goes with the first loop, after its last round: no event can name it
  // any more.
  ~Listener() override = default;
  Result<> start() {
    if (auto a = st_.loops[0]->add(fd_.get(), this, true); !a) return a;
    pause_ = st_.loops[0]->deadline([this] {
      paused_ = false;
      acceptAll();
    });
    return {};
  }
  void ready(uint32_t) override {
    if (!paused_) acceptAll();
  }

 private:
  // Accepts until none is waiting, a temporary error (retried a second
  // later, while the loops serve on) or a permanent one, which ends
  // serving.
  void acceptAll() {
    for (;;) {
      int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return;
        if (temporaryAcceptError(err)) {
          logf("http: accept error: {}; retrying in 1s", errnoText(err));
          paused_ = true;
          pause_->after(std::chrono::seconds(1));
          return;
        }
        logf("http: permanent accept error: {}", errnoText(err));
        st_.end(Error{"accept: " + errnoText(err)});
        return;
      }
      Fd sock(fd);
      int off = 0, on = 1;
      (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &off, sizeof off);
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      Shared& sh = st_.shared;
      if (sh.active.fetch_add(1, std::memory_order_relaxed) >= sh.opts.MaxConnections) {
        sh.active.fetch_sub(1, std::memory_order_relaxed);
        refuseConnection(*st_.loops[0], std::move(sock), sh.opts.ServerName);
        continue;
      }
      uint64_t connNo = sh.connections.fetch_add(1, std::memory_order_relaxed) + 1;
      st_.handOff(st_.leastLoaded(), std::move(sock), connNo);
    }
  }

  Server::State& st_;
  Fd fd_;
  bool paused_ = false;
  std::unique_ptr<Deadline> pause_;
};

Result<Fd> openListener(const std::string& address, const sockaddr_in& at, int& port) {
  std::string prefix = "listen tcp " + address + ": ";
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(prefix + "socket: " + errnoText(errno));
  int on = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    return fail(prefix + "bind: " + errnoText(errno));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail(prefix + "listen: " + errnoText(errno));
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    port = ntohs(bound.sin_port);
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(ServerOptions opts, Handler handler) {
  std::unique_ptr<Server> server(new Server);
  State& st = *server->st_;
  st.shared.opts = std::move(opts);
  st.shared.handler = std::move(handler);
  const ServerOptions& o = st.shared.opts;

  WorkerOptions workerOpts;
  workerOpts.MaxWorkers = o.Workers ? o.Workers : workerCount();
  auto workers = WorkerPool::Create(std::move(workerOpts));
  if (!workers) return std::unexpected(workers.error());
  st.workers = std::move(*workers);

  // Where descriptors run out before all loops are made, fewer loops serve.
  size_t count = o.Threads ? o.Threads : eventLoopCount();
  for (size_t i = 0; i < count; ++i) {
    auto loop = EventLoop::Create(*st.workers);
    if (!loop) {
      if (st.loops.empty()) return fail("event loop: " + loop.error().message);
      break;
    }
    st.loops.push_back(std::move(*loop));
  }

  auto at = resolveListenAddress(o.ListenAddress);
  if (!at) return std::unexpected(at.error());
  auto fd = openListener(o.ListenAddress, *at, st.port);
  if (!fd) return std::unexpected(fd.error());
  auto* listener = new Listener(st, std::move(*fd));
  st.loops[0]->own(listener);
  if (auto started = listener->start(); !started) {
    return fail("listen tcp " + o.ListenAddress + ": " + started.error().message);
  }

  // Every loop's thread starts and waits at the gate, so the set of loops
  // is settled before the first connection is accepted. A loop whose
  // thread the system refuses (a task limit) is left out together with
  // the ones after it; without the first one nothing serves. A failed
  // start-up's threads leave the gate only to end (the destructor).
  auto start = o.StartThread ? o.StartThread : startThread;
  for (size_t i = 0; i < st.loops.size(); ++i) {
    auto thread = start([&st, &loop = *st.loops[i]] {
      st.gate.wait();
      loop.run();
    });
    if (!thread) {
      if (i == 0) return fail("event loop: " + thread.error().message);
      st.loops.resize(i);
      break;
    }
    st.threads.push_back(std::move(*thread));
  }
  st.openGate();
  return server;
}

Server::Server() : st_(std::make_unique<State>()) {}

Server::~Server() {
  Stop();
  st_->openGate();
  for (auto& t : st_->threads) t.join();
  // Workers first (a running task finishes, queued ones are dropped), then
  // the loops with their connections and the requests still waiting (their
  // children are killed and reaped). The first loop, whose listener hands
  // connections to the others, goes last.
  st_->workers.reset();
  while (st_->loops.size() > 1) st_->loops.pop_back();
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
  for (auto& l : st_->loops) l->stop();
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
