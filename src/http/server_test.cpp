// The transport in-process, with handlers of the test's own: what only a
// handler can provoke (header names as handlers set them, blocking
// handlers) and what needs a small connection limit.
#include "http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/ports.hpp"
#include "support/proc.hpp"

namespace tarvex::http {
namespace {

int connectTo(int port) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      timeval tv{10, 0};
      ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      return s;
    }
    ::close(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// Reads until the text holds `until` or the peer closes.
std::string readUntil(int s, std::string_view until) {
  std::string got;
  char buf[4096];
  while (got.find(until) == std::string::npos) {
    ssize_t n = ::read(s, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

std::string exchange(int port, std::string_view request, std::string_view until) {
  int s = connectTo(port);
  EXPECT_GE(s, 0);
  EXPECT_EQ(::write(s, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string got = readUntil(s, until);
  ::close(s);
  return got;
}

// Opens n connections and has each served once: they then count against the
// server's connection limit. Fewer come back when one fails.
std::vector<int> holdServed(int port, int n) {
  std::vector<int> held;
  for (int i = 0; i < n; ++i) {
    int s = connectTo(port);
    if (s < 0) break;
    std::string req = "GET / HTTP/1.1\r\n\r\n";
    if (::write(s, req.data(), req.size()) != static_cast<ssize_t>(req.size()) ||
        readUntil(s, "ok").find("ok") == std::string::npos) {
      ::close(s);
      break;
    }
    held.push_back(s);
  }
  return held;
}

// One server for the whole binary: it serves until the process ends.
struct TestServer {
  int port = 0;
  std::unique_ptr<Server> running;
  std::atomic<int> inSlow{0};
  int slowRead = -1, slowWrite = -1;  // a byte here: a second slow request came

  // Answers "together" only when a second slow request is handled while the
  // first waits on its loop (for the byte the second writes, 20 s at most).
  static Task<> slow(TestServer& ts, Response& resp, Loop& loop) {
    if (ts.inSlow.fetch_add(1) + 1 >= 2) {
      char b = 1;
      EXPECT_EQ(::write(ts.slowWrite, &b, 1), 1);
      resp.body = "together";
      co_return;
    }
    auto w = loop.watch(ts.slowRead);
    if (!w) co_return;
    auto limit = loop.deadline([&w] { (*w)->cancel(); });
    limit->after(std::chrono::seconds(20));
    bool came = co_await (*w)->readable();
    resp.body = came ? "together" : "alone";
  }

  static Task<> other(Request& r, Response& resp, Loop& loop) {
    if (r.path == "/big-blocking") {
      // After a wait for a worker: more than the socket takes at once.
      co_await loop.offload([] {});
      resp.body = std::string(3 << 20, 'c');
      co_return;
    }
    if (r.path == "/headers") {
      resp.setHeader("www-authenticate", "Basic");
      resp.setHeader("X-CUSTOM-name", "1");
      resp.setHeader("x-custom-NAME", "2");  // same header: replaced in place
      resp.body = std::string(100000, 'b');  // larger than one socket write
      co_return;
    }
    resp.body = "ok";
  }

  TestServer() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    slowRead = fds[0];
    slowWrite = fds[1];
    ServerOptions opts;
    opts.ListenAddress = "127.0.0.1:0";
    opts.Threads = 2;
    opts.MaxConnections = 4;
    Handler h;
    h.handle = [this](Request& r, Response& resp, Loop& loop) -> Task<> {
      if (r.path == "/slow") return slow(*this, resp, loop);
      return other(r, resp, loop);
    };
    auto started = Server::Start(opts, h);
    EXPECT_TRUE(started) << started.error().message;
    running = std::move(*started);
    port = running->port();
    int s = connectTo(port);
    if (s >= 0) ::close(s);
  }
};

TestServer& server() {
  static TestServer s;
  return s;
}

TEST(Transport, HandlerHeaderNamesGoOutCanonical) {
  std::string got =
      exchange(server().port, "GET /headers HTTP/1.1\r\nConnection: close\r\n\r\n", "\r\n\r\n");
  auto head = got.substr(0, got.find("\r\n\r\n") + 4);
  EXPECT_NE(
      head.find("\r\nContent-Length: 100000\r\nWww-Authenticate: Basic\r\nX-Custom-Name: 2\r\n"
                "Connection: close\r\n\r\n"),
      std::string::npos)
      << head;
}

TEST(Transport, LargeBodiesArriveWhole) {
  const std::pair<std::string, size_t> cases[] = {{"/headers", 100000}, {"/big-blocking", 3 << 20}};
  for (const auto& [path, size] : cases) {
    // Pipelined: the second answer follows the first on the connection.
    std::string req =
        "GET " + path + " HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\nConnection: close\r\n\r\n";
    std::string got = exchange(server().port, req, "\r\n\r\nok");
    size_t bodyStart = got.find("\r\n\r\n") + 4;
    size_t second = got.find("HTTP/1.1 200 OK", bodyStart);
    ASSERT_NE(second, std::string::npos) << path;
    EXPECT_EQ(second - bodyStart, size) << path;
    EXPECT_EQ(got.substr(got.size() - 2), "ok") << path;
  }
}

TEST(Transport, BlockingHandlersRunSideBySide) {
  int port = server().port;
  std::string a, b;
  std::thread first(
      [&] { a = exchange(port, "GET /slow HTTP/1.1\r\nConnection: close\r\n\r\n", "\r\n\r\nt"); });
  std::thread second(
      [&] { b = exchange(port, "GET /slow HTTP/1.1\r\nConnection: close\r\n\r\n", "\r\n\r\nt"); });
  first.join();
  second.join();
  EXPECT_NE(a.find("\r\n\r\ntogether"), std::string::npos) << a;
  EXPECT_NE(b.find("\r\n\r\ntogether"), std::string::npos) << b;
}

TEST(Transport, ConnectionsPastTheLimitGet503) {
  int port = server().port;
  std::vector<int> held = holdServed(port, 4);
  ASSERT_EQ(held.size(), 4u);
  std::string got = readUntil(connectTo(port), "\r\n\r\n");
  EXPECT_EQ(got.rfind("HTTP/1.1 503 Service Unavailable\r\nServer: tarvex\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
  for (int s : held) ::close(s);
  // Once they have gone, connections are served again.
  std::string again;
  for (int attempt = 0; attempt < 100; ++attempt) {
    again = exchange(port, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "ok");
    if (again.find("200 OK") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(again.find("HTTP/1.1 200 OK"), std::string::npos) << again;
}

// A client that writes its whole request before it reads (here one larger
// than the socket buffers hold) gets it all written, then the whole 503 and
// the connection's orderly end, never a reset: a refused connection is
// closed only once the client's bytes are drained (or a short bound has
// passed), since unread bytes at the close make the system reset it.
TEST(Transport, The503ReachesAClientThatWritesItsRequestFirst) {
  int port = server().port;
  std::vector<int> held = holdServed(port, 4);
  ASSERT_EQ(held.size(), 4u);
  const size_t bodySize = 8u << 20;
  const std::string req = "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(bodySize) +
                          "\r\n\r\n" + std::string(bodySize, 'x');
  for (int round = 0; round < 3; ++round) {
    int s = connectTo(port);
    ASSERT_GE(s, 0);
    size_t sent = 0;
    while (sent < req.size()) {
      ssize_t w = ::send(s, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (w <= 0) break;
      sent += static_cast<size_t>(w);
    }
    EXPECT_EQ(sent, req.size()) << "round " << round << ": " << std::strerror(errno);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(s, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(n, 0) << "round " << round << ": " << std::strerror(errno);
    EXPECT_EQ(got.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << round << ": " << got;
    EXPECT_TRUE(got.ends_with("try again later")) << round << ": " << got;
    ::close(s);
  }
  // A peer that never closes is closed by the server after the bound: its
  // writes then fail.
  int s = connectTo(port);
  ASSERT_GE(s, 0);
  ASSERT_NE(readUntil(s, "try again later").find("503"), std::string::npos);
  bool refused = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !refused && std::chrono::steady_clock::now() < until;) {
    refused = ::send(s, "x", 1, MSG_NOSIGNAL) < 0;
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(refused) << "the refused connection stayed open";
  ::close(s);
  for (int h : held) ::close(h);
}

// Connections that come one after another while the earlier ones stay open
// each go to a loop that serves none yet.
TEST(Transport, ConnectionsSpreadOverTheLoops) {
  constexpr size_t kLoops = 4;
  ServerOptions opts;
  opts.ListenAddress = "127.0.0.1:0";
  opts.Threads = kLoops;
  Handler h;
  h.handle = [](Request&, Response& resp, Loop&) -> Task<> {
    resp.body = std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id()));
    co_return;
  };
  auto server = Server::Start(opts, h);
  ASSERT_TRUE(server) << server.error().message;
  const int port = (*server)->port();
  std::vector<int> held;
  std::set<std::string> loops;
  for (size_t i = 0; i < kLoops; ++i) {
    int s = connectTo(port);
    ASSERT_GE(s, 0);
    std::string req = "GET / HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::write(s, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    std::string got = readUntil(s, "\r\n\r\n");
    size_t len = got.find("Content-Length: ");
    ASSERT_NE(len, std::string::npos) << got;
    size_t want = std::stoul(got.substr(len + 16));
    std::string body = got.substr(got.find("\r\n\r\n") + 4);
    char buf[256];
    while (body.size() < want) {
      ssize_t n = ::read(s, buf, sizeof buf);
      ASSERT_GT(n, 0);
      body.append(buf, static_cast<size_t>(n));
    }
    loops.insert(body);
    held.push_back(s);
  }
  EXPECT_EQ(loops.size(), kLoops);
  for (int s : held) ::close(s);
}

// Sets its flag when destroyed.
struct Flag {
  std::atomic<bool>& set;
  ~Flag() { set = true; }
};

// Waits for fd to become readable (it never does), holding a Flag.
Task<> waitForever(Loop& loop, int fd, std::atomic<bool>& waiting, std::atomic<bool>& released) {
  Flag held{released};
  auto w = loop.watch(fd);
  if (!w) co_return;
  waiting = true;
  co_await (*w)->readable();
}

// Destroying a server ends serving at once: a request still waiting (here
// for a pipe that never becomes readable) has its work destroyed with what
// it holds, and the port is closed.
TEST(Transport, DestroyedServerReleasesWaitingRequests) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  std::atomic<bool> waiting{false}, released{false};
  ServerOptions opts;
  opts.ListenAddress = "127.0.0.1:0";
  opts.Threads = 2;
  Handler h;
  h.handle = [&](Request&, Response&, Loop& loop) -> Task<> {
    return waitForever(loop, fds[0], waiting, released);
  };
  auto server = Server::Start(opts, h);
  ASSERT_TRUE(server) << server.error().message;
  const int port = (*server)->port();
  int s = connectTo(port);
  ASSERT_GE(s, 0);
  std::string req = "GET / HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::write(s, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  ASSERT_TRUE(testsupport::eventually([&] { return waiting.load(); }));
  EXPECT_FALSE(released.load());
  server->reset();
  EXPECT_TRUE(released.load());
  EXPECT_EQ(readUntil(s, "never"), "");  // the connection ended unanswered
  ::close(s);
  int again = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(again, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(again);
  ::close(fds[0]);
  ::close(fds[1]);
}

// A watch a loop keeps between requests (a pooled child's output): the same
// loop takes it back and it serves there (bytes written while it was kept
// are read); another loop gets nothing back; one ended from another thread,
// or after its server is gone, leaves both loops serving.
TEST(Transport, RetainedWatchesServeTheirLoopAndOutliveTheirServer) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  std::mutex mu;
  std::unique_ptr<RetainedWatch> kept;  // guarded by mu
  auto handler = [&](Request& r, Response& resp, Loop& loop) -> Task<> {
    std::unique_lock lock(mu);
    if (r.path == "/keep") {
      auto w = loop.watch(fds[0]);
      if (w) kept = loop.keep(std::move(*w));
      resp.body = kept ? "kept" : "not kept";
      co_return;
    }
    std::unique_ptr<Watch> w = kept ? kept->resume(loop) : nullptr;
    if (w == nullptr) {
      resp.body = "none";
      co_return;
    }
    lock.unlock();
    char buf[8];
    ssize_t n = co_await w->readSome(buf);
    resp.body = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "nothing";
    lock.lock();
    kept = loop.keep(std::move(w));
  };
  auto start = [&] {
    ServerOptions opts;
    opts.ListenAddress = "127.0.0.1:0";
    opts.Threads = 1;
    Handler h;
    h.handle = handler;
    auto server = Server::Start(opts, h);
    EXPECT_TRUE(server) << server.error().message;
    return server ? std::move(*server) : nullptr;
  };
  auto ask = [](int port, const std::string& path) {
    std::string got =
        exchange(port, "GET " + path + " HTTP/1.1\r\nConnection: close\r\n\r\n", "\r\n\r\n");
    return got.substr(got.find("\r\n\r\n") + 4);
  };
  auto first = start();
  ASSERT_TRUE(first);
  EXPECT_EQ(ask(first->port(), "/keep"), "kept");
  ASSERT_EQ(::write(fds[1], "a", 1), 1);  // while kept: its event comes meanwhile
  EXPECT_EQ(ask(first->port(), "/take"), "a");
  ASSERT_EQ(::write(fds[1], "b", 1), 1);
  EXPECT_EQ(ask(first->port(), "/take"), "b");

  // Ended from this thread while its loop serves: the loop goes on.
  {
    std::lock_guard lock(mu);
    kept.reset();
  }
  EXPECT_EQ(ask(first->port(), "/take"), "none");
  EXPECT_EQ(ask(first->port(), "/keep"), "kept");

  // Another server's loop gets nothing back, and the one kept outlives the
  // server that kept it.
  auto second = start();
  ASSERT_TRUE(second);
  first.reset();
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(kept);
  }
  EXPECT_EQ(ask(second->port(), "/take"), "none");
  {
    std::lock_guard lock(mu);
    kept.reset();
  }
  EXPECT_EQ(ask(second->port(), "/keep"), "kept");
  ASSERT_EQ(::write(fds[1], "c", 1), 1);
  EXPECT_EQ(ask(second->port(), "/take"), "c");
  second.reset();
  {
    std::lock_guard lock(mu);
    kept.reset();
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

// Pipelined requests, each 64 bytes, so that the requests of a full read
// end where the read ends: all are answered, in order, one after another
// rather than one inside the other. Every handler runs at one of the few
// depths of its loop's stack at which a session goes on (its connection's
// event, the end of a read or of a write that waited), however many
// requests came before it.
TEST(Transport, PipelinedRequestsAreServedInOrderOneAfterAnother) {
  constexpr int kRequests = 10000;
  constexpr size_t kRequestSize = 64;
  std::mutex mu;
  std::vector<uintptr_t> frames;  // guarded by mu
  ServerOptions opts;
  opts.ListenAddress = "127.0.0.1:0";
  opts.Threads = 1;
  Handler h;
  h.handle = [&](Request& r, Response& resp, Loop&) -> Task<> {
    {
      std::lock_guard lock(mu);
      frames.push_back(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
    }
    resp.body = r.path;
    co_return;
  };
  auto server = Server::Start(opts, h);
  ASSERT_TRUE(server) << server.error().message;
  std::string requests;
  for (int i = 0; i < kRequests; ++i) {
    char path[16];
    std::snprintf(path, sizeof path, "/%05d", i);
    std::string req = std::string("GET ") + path + " HTTP/1.1\r\nHost: a\r\nX-Pad: ";
    req += std::string(kRequestSize - req.size() - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(req.size(), kRequestSize);
    requests += req;
  }
  int s = connectTo((*server)->port());
  ASSERT_GE(s, 0);
  // In one write, from a thread of its own while the answers are read.
  std::thread writer([&] {
    size_t sent = 0;
    while (sent < requests.size()) {
      ssize_t n = ::write(s, requests.data() + sent, requests.size() - sent);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  });
  std::string got;
  size_t at = 0;  // where the next answer begins
  int answered = 0;
  char buf[65536];
  while (answered < kRequests) {
    size_t end = got.find("\r\n\r\n", at);
    size_t len = got.find("\r\nContent-Length: ", at);
    if (end != std::string::npos && len != std::string::npos && len < end) {
      size_t bodyAt = end + 4;
      size_t size = std::stoul(got.substr(len + 18));
      if (got.size() >= bodyAt + size) {
        char want[16];
        std::snprintf(want, sizeof want, "/%05d", answered);
        ASSERT_EQ(got.substr(bodyAt, size), want) << "answer " << answered;
        ASSERT_EQ(got.compare(at, 16, "HTTP/1.1 200 OK\r"), 0) << got.substr(at, 40);
        at = bodyAt + size;
        ++answered;
        continue;
      }
    }
    ssize_t n = ::read(s, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  writer.join();
  ::close(s);
  EXPECT_EQ(answered, kRequests);
  std::lock_guard lock(mu);
  ASSERT_EQ(frames.size(), static_cast<size_t>(kRequests));
  std::set<uintptr_t> depths(frames.begin(), frames.end());
  EXPECT_LE(depths.size(), 3u) << "handlers ran at " << depths.size() << " depths, over "
                               << *depths.rbegin() - *depths.begin() << " bytes of stack";
}

// A loop whose thread the system refuses (a task limit) is left out with
// the ones after it before anything is served: connections that came
// meanwhile wait, then are served by the loops that remain. Without the
// first loop's thread, start-up fails and serves nothing.
TEST(Transport, LoopsWhoseThreadsAreRefusedAreLeftOutBeforeServing) {
  struct Case {
    size_t loops;
    size_t refused;  // the thread the system refuses
  };
  const Case cases[] = {{2, 1}, {3, 1}, {3, 2}, {4, 3}, {1, 0}, {3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("loops " + std::to_string(c.loops) + ", refused " + std::to_string(c.refused));
    const int port = testsupport::freePort();
    ASSERT_NE(port, 0);
    std::vector<int> conns;
    size_t calls = 0;
    ServerOptions opts;
    opts.ListenAddress = "127.0.0.1:" + std::to_string(port);
    opts.Threads = c.loops;
    opts.StartThread = [&](std::move_only_function<void()> fn) -> Result<std::thread> {
      if (calls++ != c.refused) return std::thread(std::move(fn));
      // Connections that would be spread over every loop, each with a
      // request: none is answered while the loops are being started.
      std::vector<pollfd> polled;
      for (size_t i = 0; i < c.loops; ++i) {
        int s = connectTo(port);
        EXPECT_GE(s, 0);
        const std::string req = "GET / HTTP/1.1\r\n\r\n";
        EXPECT_EQ(::write(s, req.data(), req.size()), static_cast<ssize_t>(req.size()));
        conns.push_back(s);
        polled.push_back({s, POLLIN, 0});
      }
      EXPECT_EQ(::poll(polled.data(), polled.size(), 200), 0) << "answered before start-up ended";
      return fail("Resource temporarily unavailable");
    };
    Handler h;
    h.handle = [](Request&, Response& resp, Loop&) -> Task<> {
      resp.body = std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id()));
      co_return;
    };
    auto server = Server::Start(opts, h);
    EXPECT_EQ(calls, c.refused + 1);
    if (c.refused == 0) {
      EXPECT_FALSE(server);
      if (!server) {
        EXPECT_EQ(server.error().message, "event loop: Resource temporarily unavailable");
      }
      for (int s : conns) {
        EXPECT_EQ(readUntil(s, "\r\n"), "");  // closed unanswered
        ::close(s);
      }
      continue;
    }
    ASSERT_TRUE(server) << server.error().message;
    std::set<std::string> servedBy;
    for (int s : conns) {
      std::string got = readUntil(s, "\r\n\r\n");
      EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
      size_t len = got.find("Content-Length: ");
      ASSERT_NE(len, std::string::npos) << got;
      size_t want = std::stoul(got.substr(len + 16));
      std::string body = got.substr(got.find("\r\n\r\n") + 4);
      while (body.size() < want) {
        char b[64];
        ssize_t n = ::read(s, b, sizeof b);
        ASSERT_GT(n, 0);
        body.append(b, static_cast<size_t>(n));
      }
      servedBy.insert(body);
      ::close(s);
    }
    EXPECT_LE(servedBy.size(), c.refused);
    EXPECT_EQ(exchange(port, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "\r\n\r\n")
                  .rfind("HTTP/1.1 200 OK\r\n", 0),
              0u);
  }
}

}  // namespace
}  // namespace tarvex::http
