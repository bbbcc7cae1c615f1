// Ten thousand connections at once against the built server, slow clients
// among them, driven without a thread each.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness/faults.hpp"

namespace tarvex::e2e {
namespace {

// ---- ten thousand connections, slow clients among them ----

// Client sockets by the thousand, driven without a thread each.
class Swarm {
 public:
  ~Swarm() {
    for (int fd : fds_) {
      // A reset instead of a close handshake leaves no port in TIME_WAIT.
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::close(fd);
    }
  }
  size_t size() const { return fds_.size(); }

  // Opens n connections, a batch at a time so the listen backlog never
  // overflows; "" or the reason it failed.
  std::string connect(int port, size_t n) {
    // A connect that returns here has only finished its handshake with the kernel. The server may
    // not have accepted it yet, so a caller that needs accepted connections must check the server
    // itself.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With n at 10000 this gives 20 rounds of 500. Each round must finish before the next one
    // opens sockets.
    constexpr size_t kBatch = 500;
    while (n > 0) {
      std::vector<pollfd> batch;
      for (size_t i = 0; i < std::min(n, kBatch); ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return std::string("socket: ") + std::strerror(errno);
        // Recorded before the connect is tried, so the destructor closes the socket even when this
        // method returns early with an error.
        fds_.push_back(fd);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // On a non-blocking socket EINPROGRESS is the normal answer. The result is collected below
        // once the socket turns writable.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
            errno != EINPROGRESS)
          return std::string("connect: ") + std::strerror(errno);
        batch.push_back({fd, POLLOUT, 0});
      }
      // The 30 seconds are for one batch, not for the whole call.
      const auto deadline = Clock::now() + 30s;
      for (size_t done = 0; done < batch.size();) {
        int left =
            static_cast<int>(std::chrono::duration_cast<Millis>(deadline - Clock::now()).count());
        if (left <= 0) return "connections did not complete";
        if (::poll(batch.data(), batch.size(), left) < 0 && errno != EINTR)
          return std::string("poll: ") + std::strerror(errno);
        for (auto& p : batch) {
          if (p.fd < 0 || p.revents == 0) continue;
          // A failed connect makes the socket ready as well, so readiness alone proves nothing.
          // SO_ERROR tells success (0) from a refusal.
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err != 0) return std::string("connect: ") + std::strerror(err);
          // poll ignores negative descriptors and sets their revents to 0, so a finished
          // connection is neither waited for nor counted again. The socket itself stays open in
          // fds_.
          p.fd = -1;
          ++done;
        }
      }
      n -= batch.size();
    }
    return "";
  }

  // Writes bytes to connections [from, to); "" or the failure.
  std::string send(size_t from, size_t to, std::string_view bytes) {
    // The range is not checked against fds_, so to must not exceed size().
    for (size_t i = from; i < to; ++i) {
      size_t done = 0;
      while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error. Without it,
        // SIGPIPE would by default end the whole test process.
        ssize_t w = ::send(fds_[i], bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        // The sockets are non-blocking, so a full send buffer shows up as EAGAIN. The loop waits
        // up to a second for room, then goes on from the bytes already taken.
        if (w < 0 && errno == EAGAIN) {
          pollfd p{fds_[i], POLLOUT, 0};
          ::poll(&p, 1, 1000);
          continue;
        }
        if (w <= 0) return "connection " + std::to_string(i) + ": " + std::strerror(errno);
        done += static_cast<size_t>(w);
      }
    }
    return "";
  }

  // Reads one response from each connection of [from, to) and counts those
  // that are a pong, until all have answered or the timeout passes.
  size_t readPongs(size_t from, size_t to, Millis timeout, std::string* firstProblem) {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    // Holds what each connection has received so far, at index i - from, since a response may
    // arrive in pieces.
    std::vector<std::string> got(to - from);
    for (size_t i = from; i < to; ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      // The event carries the connection's index rather than its descriptor, which leads back to
      // both fds_[i] and got[i - from].
      ev.data.u64 = i;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fds_[i], &ev);
    }
    size_t pongs = 0, open = to - from;
    auto problem = [&](const std::string& p) {
      // Keeps the first problem only, so the caller has to pass in an empty string.
      if (firstProblem->empty()) *firstProblem = p;
    };
    const auto deadline = Clock::now() + timeout;
    // Neither 1024 events nor 4096 bytes is a limit on the total. The epoll set is
    // level-triggered, so whatever is left over is reported by the next wait.
    std::vector<epoll_event> evs(1024);
    char buf[4096];
    while (open > 0) {
      int left =
          static_cast<int>(std::chrono::duration_cast<Millis>(deadline - Clock::now()).count());
      if (left <= 0) break;
      // An interrupted wait returns -1. The loop below then does nothing, and the time left is
      // worked out afresh.
      int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), left);
      for (int k = 0; k < n; ++k) {
        size_t i = evs[k].data.u64;
        ssize_t r = ::recv(fds_[i], buf, sizeof buf, 0);
        // A connection reset counts as the end too, while EAGAIN and EINTR only mean that there is
        // nothing to read yet.
        bool atEof = r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR);
        if (r > 0) got[i - from].append(buf, static_cast<size_t>(r));
        ParseOutcome o = parseResponse(got[i - from], false, atEof);
        // At the end of the stream an incomplete response can no longer be finished, so it falls
        // through and is recorded as a problem.
        if (o.state == ParseState::incomplete && !atEof) continue;
        if (o.state == ParseState::complete && o.response.status == 200 &&
            o.response.body == kPong) {
          ++pongs;
        } else {
          problem("connection " + std::to_string(i) + ": " + got[i - from].substr(0, 200));
        }
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fds_[i], nullptr);
        // Each connection leaves the epoll set with its first verdict, good or bad, so it is
        // counted once and pongs cannot exceed to - from.
        --open;
      }
    }
    if (open > 0) problem(std::to_string(open) + " connections did not answer in time");
    ::close(ep);
    return pongs;
  }

 private:
  // The position is the connection number used by send and readPongs. Entries are only appended,
  // so the numbers stay valid.
  std::vector<int> fds_;
};

TEST(FaultConnectionsTest, TenThousandConnectionsWithSlowClientsAmongThem) {
  constexpr size_t kConnections = 10000;
  constexpr size_t kSlow = 300;
  constexpr int kSlowSeconds = 10;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  // 10512 descriptors: one for each client socket, and 512 for whatever else the process has open.
  const rlim_t need = kConnections + 512;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < need) {
    GTEST_SKIP() << "the hard limit of open files is " << lim.rlim_max << "; this test needs "
                 << need;
  }
  // Only the soft limit changes. With an unlimited hard limit it becomes 21024, otherwise it goes
  // up to the hard limit.
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? need * 2 : lim.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0) << std::strerror(errno);

  TempDir dir;
  const std::string a = dir.file("a.rrd");
  ASSERT_TRUE(makeRrd(a));
  ServerProcess server(dir);  // inherits the raised limit
  ASSERT_TRUE(server.started()) << server.startFailure();
  // Before any connection: each one accepted adds to this.
  const size_t baseFds = fdCount(server.pid());
  const std::string xport = "/api/v1/xport?start=1700000000&end=1700004000&xport=" +
                            percentEncode("DEF:a=" + a + ":in:AVERAGE XPORT:a");
  Fetched want = fetch(server.port(), xport);
  ASSERT_EQ(want.response.status, 200) << want.failure;

  // Declared after the server, so it is destroyed first and its connections are reset while the
  // server object still exists.
  Swarm swarm;
  ASSERT_EQ(swarm.connect(server.port(), kConnections), "");
  ASSERT_TRUE(
      eventually([&] { return fdCount(server.pid()) >= baseFds + kConnections; }, 60s, 100ms))
      << "the server holds " << fdCount(server.pid()) << " descriptors";

  // Other clients, on a kept connection and on fresh ones, while the slow
  // clients send their request one byte a second.
  std::atomic<bool> stop{false};
  // The prober thread writes these three without a lock, so the main thread may read them only
  // after join().
  std::vector<std::string> problems;
  int probes = 0;
  Clock::duration slowest{};
  std::thread prober([&] {
    RawConnection kept(server.port());
    for (int i = 0; !stop.load(); ++i) {
      auto sent = Clock::now();
      Exchange ex = kept.exchange(buildRequest("GET", "/api/v1/ping"), 1, {}, 5s);
      slowest = std::max(slowest, Clock::now() - sent);
      if (ex.responses.size() != 1 || ex.responses[0].body != kPong)
        problems.push_back("kept: " + ex.describe());
      // Rounds 0, 5, 10 and so on fetch the export and compare it with the body taken before the
      // load. The others send a ping.
      Fetched f = fetch(server.port(), i % 5 == 0 ? xport : std::string("/api/v1/ping"), 5s);
      if (f.response.body != (i % 5 == 0 ? want.response.body : kPong))
        problems.push_back("fresh: " + f.failure + f.response.body.substr(0, 200));
      slowest = std::max(slowest, f.took);
      ++probes;
      std::this_thread::sleep_for(100ms);
    }
  });
  const std::string slowRequest =
      buildRequest("GET", "/api/v1/ping", {"X-Slow: one byte a second"});
  // A failure is kept here instead of asserted at once, because leaving the test while the prober
  // is still joinable would call std::terminate.
  std::string sendProblem;
  for (int s = 0; s < kSlowSeconds && sendProblem.empty(); ++s) {
    // Round s sends byte s to all 300 slow connections. After ten rounds each has sent "GET
    // /api/v", which is still inside the request line.
    sendProblem = swarm.send(0, kSlow, slowRequest.substr(static_cast<size_t>(s), 1));
    std::this_thread::sleep_for(1s);
  }
  stop = true;
  prober.join();
  ASSERT_EQ(sendProblem, "");
  EXPECT_TRUE(problems.empty()) << problems.size()
                                << " probes failed, the first: " << problems.front();
  EXPECT_GE(probes, 5);
  std::printf(
      "connections: %zu held (%zu slow) by a server with %zu descriptors; %d probes, slowest %.3f "
      "s\n",
      swarm.size(), kSlow, fdCount(server.pid()), probes, seconds(slowest));

  // The slow clients finish their request and are answered; then every
  // other connection, idle all along, is still served.
  ASSERT_EQ(swarm.send(0, kSlow, slowRequest.substr(kSlowSeconds)), "");
  std::string problem;
  EXPECT_EQ(swarm.readPongs(0, kSlow, 60s, &problem), kSlow) << problem;
  ASSERT_EQ(swarm.send(kSlow, swarm.size(), buildRequest("GET", "/api/v1/ping")), "");
  // Cleared so that a problem of the slow group cannot hide the first one of the idle group,
  // connections 300 to 9999.
  problem.clear();
  EXPECT_EQ(swarm.readPongs(kSlow, swarm.size(), 120s, &problem), swarm.size() - kSlow) << problem;
  EXPECT_TRUE(server.logLinesWith("too many open connections").empty());
}

}  // namespace
}  // namespace tarvex::e2e
