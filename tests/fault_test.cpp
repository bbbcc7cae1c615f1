// Fault injection against the built server: rrdtool children killed from
// outside in the middle of an export, a listing and a graph, and idle ones
// killed in the pool; and a soak of mixed requests whose resources must stay
// flat. The real rrdtool does the work; a small fake program stands in for
// it only where it must misbehave (harness/faults.hpp). Children of the
// server are found and watched through /proc.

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

// ---- rrdtool children killed from outside ----

TEST_F(FaultTest, ExportWhoseChildIsKilledFailsAndTheNextOneSucceeds) {
  auto server = startFaked(list_);
  ASSERT_TRUE(server->started());
  Fetched before = fetch(server->port(), xportTarget());
  ASSERT_EQ(before.response.status, 200) << before.failure << before.response.body;

  auto slow = fetchAsync(server->port(), xportTarget(":SLOW"));
  auto child = waitForChild(server->pid(), "sleep");
  ASSERT_TRUE(child.has_value()) << "the export never reached rrdtool";
  ASSERT_EQ(::kill(*child, SIGKILL), 0);
  Fetched killed = await(slow);
  EXPECT_EQ(killed.response.status, 400) << killed.failure;
  EXPECT_EQ(killed.response.body, "unexpected end of command output");
  EXPECT_EQ(killed.response.header("Content-Type").value_or(""), "text/plain; charset=utf8");

  expectEndpointsServe(*server, before.response.body);
  expectNoZombies(*server);
}

TEST_F(FaultTest, GraphWhoseChildIsKilledFailsAndTheNextOneSucceeds) {
  auto server = startFaked(list_);
  ASSERT_TRUE(server->started());
  Fetched before = fetch(server->port(), xportTarget());
  ASSERT_EQ(before.response.status, 200) << before.failure;

  auto slow = fetchAsync(server->port(), graphTarget(":SLOW"));
  auto child = waitForChild(server->pid(), "sleep");
  ASSERT_TRUE(child.has_value()) << "the graph never reached rrdtool";
  ASSERT_EQ(::kill(*child, SIGKILL), 0);
  Fetched killed = await(slow);
  EXPECT_EQ(killed.response.status, 400) << killed.failure;
  EXPECT_EQ(killed.response.body, "signal: killed");

  expectEndpointsServe(*server, before.response.body);
  expectNoZombies(*server);
}

// The listing command prints the first file, waits for the file "go", then
// prints the second; it runs in place of the shell, so it is the server's
// child, and notes its pid.
std::string slowListing(const TempDir& dir, const std::string& first, const std::string& second) {
  return dir.write("list-slow.sh",
                   "#!/bin/sh\n"
                   "echo $$ > '" +
                       dir.file("listing.pid") +
                       "'\n"
                       "printf '%s\\n' '" +
                       first +
                       "'\n"
                       "while [ ! -e '" +
                       dir.file("go") +
                       "' ]; do sleep 0.05; done\n"
                       "printf '%s\\n' '" +
                       second + "'\n",
                   0755);
}

TEST_F(FaultTest, ListingWhoseRrdtoolChildIsKilledKeepsWhatCameBefore) {
  auto server = startFaked("exec " + slowListing(dir_, a_, b_));
  ASSERT_TRUE(server->started());
  Fetched before = fetch(server->port(), xportTarget());
  ASSERT_EQ(before.response.status, 200) << before.failure;

  auto listing = fetchAsync(server->port(), "/api/v1/list_metrics");
  auto child = answeredBy("info " + a_);
  ASSERT_TRUE(child.has_value()) << "the first info command never ran";
  ASSERT_TRUE(isChildOf(*child, server->pid()));
  ASSERT_EQ(::kill(*child, SIGKILL), 0);
  dir_.write("go", "");
  Fetched r = await(listing);
  // A failed info is logged and the listing goes on.
  EXPECT_EQ(r.response.status, 200) << r.failure << r.response.body;
  EXPECT_EQ(r.response.body, metricsOf({a_}));
  EXPECT_TRUE(server->waitForLogLine("error running rrdtool info on \"" + b_ + "\": ").has_value())
      << server->log();

  expectEndpointsServe(*server, before.response.body);
  expectNoZombies(*server);
}

TEST_F(FaultTest, ListingWhoseCommandIsKilledFails) {
  auto server = startFaked("exec " + slowListing(dir_, a_, b_));
  ASSERT_TRUE(server->started());
  Fetched before = fetch(server->port(), xportTarget());
  ASSERT_EQ(before.response.status, 200) << before.failure;

  auto listing = fetchAsync(server->port(), "/api/v1/list_metrics");
  ASSERT_TRUE(answeredBy("info " + a_).has_value()) << "the first info command never ran";
  pid_t command = std::atoi(readFile(dir_.file("listing.pid")).c_str());
  ASSERT_TRUE(isChildOf(command, server->pid())) << command;
  ASSERT_EQ(::kill(command, SIGKILL), 0);
  Fetched r = await(listing);
  EXPECT_EQ(r.response.status, 500) << r.failure;
  EXPECT_EQ(r.response.body, "internal error serving request");
  EXPECT_TRUE(
      server->waitForLogLine("error serving request: listing command failed: signal: killed")
          .has_value())
      << server->log();

  dir_.write("go", "");
  expectEndpointsServe(*server, before.response.body);
  expectNoZombies(*server);
}

TEST_F(FaultTest, IdleRrdtoolChildrenKilledAreReplaced) {
  // The real rrdtool this time: its pooled children are the ones killed.
  auto server = start("list_rrds_command = \"" + list_ + "\"\n");
  ASSERT_TRUE(server->started());
  Fetched before = fetch(server->port(), xportTarget());
  ASSERT_EQ(before.response.status, 200) << before.failure;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto children = childrenOf(server->pid());
    ASSERT_FALSE(children.empty()) << "no idle rrdtool child";
    for (const auto& c : children) {
      EXPECT_EQ(c.comm, "rrdtool");
      ::kill(c.pid, SIGKILL);
    }
    // Round 0 finds the dead child through the export, round 1 through the
    // listing's health check.
    if (round == 1) {
      Fetched l = fetch(server->port(), "/api/v1/list_metrics");
      EXPECT_EQ(l.response.status, 200) << l.failure << l.response.body;
      EXPECT_EQ(l.response.body, metricsOf({a_, b_}));
    }
    expectEndpointsServe(*server, before.response.body);
    expectNoZombies(*server);
  }
}

// ---- the soak ----

// A count from the environment, or the default.
size_t envCount(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return static_cast<size_t>(std::strtoull(v, nullptr, 10));
}

struct Sample {
  size_t fds = 0;
  long threads = 0;
  size_t children = 0;
  long rssKb = 0;
  std::string text() const {
    return "fds=" + std::to_string(fds) + " threads=" + std::to_string(threads) +
           " children=" + std::to_string(children) + " rss=" + std::to_string(rssKb) + "kB";
  }
};

Sample sample(pid_t pid) {
  return {fdCount(pid), statusField(pid, "Threads"), childrenOf(pid).size(),
          statusField(pid, "VmRSS")};
}

// Mixed requests from many kept connections at once, with their resources
// measured once the server has settled after the first tenth and after the
// end: descriptors and child processes back where they were, threads and
// resident memory within a bound. TARVEX_SOAK_REQUESTS (default 30000) and
// TARVEX_SOAK_CONNECTIONS (64) size the run; `bench/harness.py soak` runs a million.
TEST(SoakTest, MixedRequestsKeepEveryAnswerCorrectAndResourcesFlat) {
  const size_t total = envCount("TARVEX_SOAK_REQUESTS", 30000);
  const size_t connections = envCount("TARVEX_SOAK_CONNECTIONS", 64);
  ASSERT_GT(connections, 0u);
  TempDir dir;
  const std::string a = dir.file("a.rrd"), b = dir.file("b.rrd");
  ASSERT_TRUE(makeRrd(a));
  ASSERT_TRUE(makeRrd(b));
  const std::string list = writeListing(dir, {a, b});
  // A short attrition period lets the pool drain to no child once the load
  // stops, so that both measurements see the same state.
  ServerProcess server(
      dir, "list_rrds_command = \"" + list + "\"\nrrdtool_pool_attrition_delay = \"1s\"\n");
  ASSERT_TRUE(server.started()) << server.startFailure();
  const pid_t pid = server.pid();

  struct Kind {
    std::string name, target, contentType;
    std::string body;  // every answer must be exactly the first one
  };
  std::vector<Kind> kinds = {
      {"ping", "/api/v1/ping", "text/json; charset=utf8", ""},
      {"xport",
       "/api/v1/xport?start=1700000000&end=1700004000&xport=" +
           percentEncode("DEF:a=" + a + ":in:AVERAGE XPORT:a"),
       "application/json; charset=utf8", ""},
      {"graph",
       "/api/v1/graph?start=1700000000&end=1700004000&graph=" +
           percentEncode("DEF:a=" + a + ":in:AVERAGE LINE1:a#ff0000"),
       "image/svg+xml", ""},
      {"list_metrics", "/api/v1/list_metrics", "application/json; charset=utf8", ""},
  };
  for (auto& k : kinds) {
    Fetched f = fetch(server.port(), k.target);
    ASSERT_EQ(f.response.status, 200) << k.name << ": " << f.failure << f.response.body;
    k.body = f.response.body;
  }
  EXPECT_EQ(kinds[0].body, kPong);
  EXPECT_TRUE(kinds[1].body.starts_with("{")) << kinds[1].body;
  EXPECT_TRUE(kinds[2].body.starts_with("<?xml") &&
              kinds[2].body.find("</svg>") != std::string::npos);
  EXPECT_EQ(kinds[3].body,
            "[\"" + a + ":in\",\"" + a + ":out\",\"" + b + ":in\",\"" + b + ":out\"]");
  // Of every twenty requests: ten pings, six exports, two graphs, two listings.
  auto kindOf = [](size_t n) -> size_t {
    size_t r = n % 20;
    return r < 10 ? 0 : r < 16 ? 1 : r < 18 ? 2 : 3;
  };

  std::vector<std::optional<RawConnection>> conns(connections);
  for (auto& c : conns) {
    c.emplace(server.port());
    ASSERT_TRUE(c->ok()) << c->error();
  }
  std::atomic<size_t> next{0}, done{0}, wrong{0};
  std::mutex problemMu;
  std::string firstProblem;
  auto runUntil = [&](size_t end) {
    std::vector<std::thread> threads;
    for (size_t c = 0; c < connections; ++c) {
      threads.emplace_back([&, c] {
        for (size_t n; (n = next.fetch_add(1)) < end;) {
          const Kind& k = kinds[kindOf(n)];
          Exchange ex = conns[c]->exchange(buildRequest("GET", k.target), 1, {}, 60s);
          ++done;
          if (ex.responses.size() == 1 && ex.responses[0].status == 200 &&
              ex.responses[0].body == k.body &&
              ex.responses[0].header("Content-Type").value_or("") == k.contentType) {
            continue;
          }
          ++wrong;
          std::lock_guard lock(problemMu);
          if (firstProblem.empty()) firstProblem = k.name + ": " + ex.describe().substr(0, 400);
          if (ex.closed || ex.responses.empty()) conns[c].emplace(server.port());
        }
      });
    }
    for (auto& t : threads) t.join();
    next = end;
  };
  // Settled: the load has stopped, the pool has drained, nothing is left to
  // reap and the descriptor count holds still.
  auto settled = [&] {
    Sample s;
    bool ok = eventually(
        [&] {
          s = sample(pid);
          if (s.children != 0) return false;
          std::this_thread::sleep_for(200ms);
          return fdCount(pid) == s.fds;
        },
        60s, 100ms);
    EXPECT_TRUE(ok) << "the server did not settle: " << s.text();
    return s;
  };

  // Under load the sampler notes the peaks, and prints a line at each tenth
  // of the run, for the record of long runs.
  std::atomic<bool> sampling{true};
  Sample peak;
  std::thread sampler([&] {
    size_t reported = 0;
    while (sampling.load()) {
      Sample s = sample(pid);
      peak = {std::max(peak.fds, s.fds), std::max(peak.threads, s.threads),
              std::max(peak.children, s.children), std::max(peak.rssKb, s.rssKb)};
      if (size_t tenth = done.load() * 10 / total; tenth > reported) {
        reported = tenth;
        std::printf("soak: %3zu%% under load %s\n", tenth * 10, s.text().c_str());
        std::fflush(stdout);
      }
      std::this_thread::sleep_for(250ms);
    }
  });
  const auto started = Clock::now();
  runUntil(total / 10);
  const auto warm = Clock::now();
  Sample base = settled();
  const auto resumed = Clock::now();
  runUntil(total);
  const auto finished = Clock::now();
  Sample end = settled();
  sampling = false;
  sampler.join();

  const double loadSeconds = seconds(warm - started) + seconds(finished - resumed);
  std::printf(
      "soak: %zu requests on %zu connections in %.1f s of load (%.0f/s); wrong answers: %zu\n"
      "soak: after the first tenth %s\nsoak: at the end           %s\nsoak: peak during load    "
      "%s\n",
      done.load(), connections, loadSeconds, static_cast<double>(done.load()) / loadSeconds,
      wrong.load(), base.text().c_str(), end.text().c_str(), peak.text().c_str());
  EXPECT_EQ(done.load(), total);
  EXPECT_EQ(wrong.load(), 0u) << firstProblem;
  EXPECT_EQ(zombiesOf(pid), 0u);
  EXPECT_LE(end.fds, base.fds);
  EXPECT_EQ(end.children, 0u);
  // Idle workers linger for a while, so a few more threads than at the first
  // measurement may still be there; a leak grows with the requests.
  EXPECT_LE(end.threads, base.threads + 16);
  // Allocator caches grow a little more under load; a leak of even a few
  // bytes per request over the run would exceed this.
  EXPECT_LE(end.rssKb, base.rssKb + base.rssKb / 2 + 16 * 1024);
  EXPECT_TRUE(server.logLinesWith("error serving").empty());
}

}  // namespace
}  // namespace tarvex::e2e
