// Fault injection against the built server: rrdtool children killed from
// outside in the middle of an export, a listing and a graph; rrdtool that
// hangs until the time limit; the server running out of descriptors; ten
// thousand connections at once with slow clients among them; and a soak of
// mixed requests whose resources must stay flat. The real rrdtool does the
// work; a small fake program stands in for it only where it must misbehave.
// Children of the server are found and watched through /proc.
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

#include "harness/harness.hpp"

namespace tarvex::e2e {
namespace {

using Clock = std::chrono::steady_clock;
const std::string kPong = "\"pong\"";

// ---- the server seen through /proc ----

using testsupport::childrenOf;
using testsupport::eventually;
using testsupport::fdCount;
using testsupport::isChildOf;
using testsupport::openFilesLimit;
using testsupport::statusField;
using testsupport::zombiesOf;

// The first child of parent whose command name is comm, once there is one.
std::optional<pid_t> waitForChild(pid_t parent, const std::string& comm, Millis timeout = 20s) {
  std::optional<pid_t> found;
  eventually(
      [&] {
        for (const auto& c : childrenOf(parent))
          if (c.comm == comm && c.state != 'Z') found = c.pid;
        return found.has_value();
      },
      timeout);
  return found;
}

// ---- requests ----

struct Fetched {
  HttpResponse response;  // status 0 when no answer came
  std::string failure;    // what went wrong on the wire, if anything
  Clock::duration took{};
};

// One GET on a fresh connection.
Fetched fetch(int port, const std::string& target, Millis timeout = 60s) {
  Fetched f;
  auto start = Clock::now();
  RawConnection c(port);
  if (!c.ok()) {
    f.failure = c.error();
    return f;
  }
  Exchange ex = c.exchange(buildRequest("GET", target), 1, {}, timeout);
  f.took = Clock::now() - start;
  if (ex.responses.size() == 1) {
    f.response = ex.responses[0];
  } else {
    f.failure = ex.describe();
  }
  return f;
}

// A GET running on its own thread while the test does something else.
std::future<Fetched> fetchAsync(int port, const std::string& target, Millis timeout = 60s) {
  return std::async(std::launch::async, [=] { return fetch(port, target, timeout); });
}

// Waits for a request started by fetchAsync; a generous bound keeps a stuck
// server from stalling the test run.
Fetched await(std::future<Fetched>& f) {
  if (f.wait_for(120s) != std::future_status::ready) {
    ADD_FAILURE() << "request did not end";
    return {};
  }
  return f.get();
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- the fixture: rrd files, a fake rrdtool, listing commands ----

// Stands in for rrdtool. Without a marker word it hands each command to the
// real rrdtool (the remote-control mode one line at a time, noting the line
// and its own pid in the file "done" once answered). A command holding SLOW
// writes part of an answer and waits to be killed; one holding HANG waits
// without answering. Both wait as `sleep`, the process the server started.
std::string fakeRrdtool(const std::string& dir) {
  return "#!/bin/sh\n"
         "dir='" +
         dir +
         "'\n"
         "if [ \"$1\" != - ]; then\n"
         "  case \"$*\" in\n"
         "    *SLOW*) printf '<?xml version=\"1.0\"'; exec sleep 60 ;;\n"
         "    *HANG*) exec sleep 60 ;;\n"
         "  esac\n"
         "  exec rrdtool \"$@\"\n"
         "fi\n"
         "while IFS= read -r line; do\n"
         "  case \"$line\" in\n"
         "    *SLOW*) printf '%s\\n' '{ \"about\": \"partial\",'; exec sleep 60 ;;\n"
         "    *HANG*) exec sleep 60 ;;\n"
         "  esac\n"
         "  printf '%s\\n' \"$line\" | rrdtool -\n"
         "  printf '%s %s\\n' \"$$\" \"$line\" >> \"$dir/done\"\n"
         "done\n";
}

class FaultTest : public TwoRrdFilesTest {
 protected:
  void SetUp() override {
    TwoRrdFilesTest::SetUp();
    fake_ = dir_.write("fake-rrdtool", fakeRrdtool(dir_.path()), 0755);
    list_ = writeListing();
  }

  std::unique_ptr<ServerProcess> start(const std::string& config) {
    auto s = std::make_unique<ServerProcess>(dir_, config);
    EXPECT_TRUE(s->started()) << s->startFailure();
    return s;
  }
  // The server with the fake rrdtool and the listing command `list`.
  std::unique_ptr<ServerProcess> startFaked(const std::string& list,
                                            const std::string& extra = "") {
    return start("rrdtool_command = \"exec " + fake_ + "\"\nlist_rrds_command = \"" + list +
                 "\"\n" + extra);
  }

  // Waits until the fake has answered `line` and returns the pid that did.
  std::optional<pid_t> answeredBy(const std::string& line) {
    std::optional<pid_t> pid;
    eventually([&] {
      for (const auto& l : splitLines(readFile(dir_.file("done")))) {
        size_t sp = l.find(' ');
        if (sp != std::string::npos && l.substr(sp + 1) == line) pid = std::atoi(l.c_str());
      }
      return pid.has_value();
    });
    return pid;
  }

  std::string xportTarget(const std::string& extra = "") const {
    return "/api/v1/xport?start=1700000000&end=1700004000&xport=" +
           percentEncode("DEF:a=" + a_ + ":in:AVERAGE XPORT:a" + extra);
  }
  std::string graphTarget(const std::string& extra = "") const {
    return "/api/v1/graph?start=1700000000&end=1700004000&graph=" +
           percentEncode("DEF:a=" + a_ + ":in:AVERAGE LINE1:a#ff0000" + extra);
  }
  std::string metricsOf(const std::vector<std::string>& files) const {
    std::string s = "[";
    for (const auto& f : files) s += (s.size() > 1 ? ",\"" : "\"") + f + ":in\",\"" + f + ":out\"";
    return s + "]";
  }

  // After a short settle, the server has no child left unreaped.
  void expectNoZombies(ServerProcess& server) {
    EXPECT_TRUE(eventually([&] { return zombiesOf(server.pid()) == 0; }, 10s))
        << zombiesOf(server.pid()) << " zombie children of the server";
  }

  // Export, graph and listing all answer as they should.
  void expectEndpointsServe(ServerProcess& server, const std::string& wantXport) {
    Fetched x = fetch(server.port(), xportTarget());
    EXPECT_EQ(x.response.status, 200) << x.failure << x.response.body;
    EXPECT_EQ(x.response.body, wantXport);
    Fetched g = fetch(server.port(), graphTarget());
    EXPECT_EQ(g.response.status, 200) << g.failure << g.response.body;
    EXPECT_TRUE(g.response.body.starts_with("<?xml")) << g.response.body.substr(0, 80);
    Fetched l = fetch(server.port(), "/api/v1/list_metrics");
    EXPECT_EQ(l.response.status, 200) << l.failure << l.response.body;
    EXPECT_EQ(l.response.body, metricsOf({a_, b_}));
  }

  std::string fake_, list_;
};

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

// ---- rrdtool that hangs ----

TEST_F(FaultTest, HangingRrdtoolEndsAtTheTimeLimitWhilePingsAreAnswered) {
  const std::string hang = dir_.file("HANG.rrd");
  // Lists HANG.rrd between the two files while the file "hang" exists.
  const std::string list =
      dir_.write("list-hang.sh",
                 "#!/bin/sh\nprintf '%s\\n' '" + a_ + "'\n[ -e '" + dir_.file("hang") +
                     "' ] && printf '%s\\n' '" + hang + "'\nprintf '%s\\n' '" + b_ + "'\n",
                 0755);
  dir_.write("hang", "");
  auto server = startFaked(list, "rrdtool_timeout = \"3s\"\n");
  ASSERT_TRUE(server->started());
  Fetched before = fetch(server->port(), xportTarget());
  ASSERT_EQ(before.response.status, 200) << before.failure;

  auto xport = fetchAsync(server->port(), xportTarget(":HANG"));
  auto graph = fetchAsync(server->port(), graphTarget(":HANG"));
  auto listing = fetchAsync(server->port(), "/api/v1/list_metrics");
  // Export, graph and the listing's info on HANG.rrd all wait in rrdtool.
  ASSERT_TRUE(eventually([&] {
    size_t n = 0;
    for (const auto& c : childrenOf(server->pid())) n += c.comm == "sleep";
    return n == 3;
  })) << "the three requests did not all reach rrdtool";

  // Pings, on one kept connection and on fresh ones, are answered while the
  // three requests still wait.
  RawConnection kept = server->connect();
  ASSERT_TRUE(kept.ok()) << kept.error();
  auto allWaiting = [&] {
    return xport.wait_for(0s) != std::future_status::ready &&
           graph.wait_for(0s) != std::future_status::ready &&
           listing.wait_for(0s) != std::future_status::ready;
  };
  int answeredMeanwhile = 0, pings = 0;
  while (allWaiting() || pings < 5) {
    ++pings;
    bool waitingBefore = allWaiting();
    Exchange ex = kept.exchange(buildRequest("GET", "/api/v1/ping"), 1, {}, 2s);
    ASSERT_EQ(ex.responses.size(), 1u) << "ping " << pings << ": " << ex.describe();
    EXPECT_EQ(ex.responses[0].body, kPong);
    Fetched fresh = fetch(server->port(), "/api/v1/ping", 2s);
    ASSERT_EQ(fresh.response.body, kPong) << "ping " << pings << ": " << fresh.failure;
    if (waitingBefore && allWaiting()) ++answeredMeanwhile;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GT(answeredMeanwhile, 0) << "no ping was answered while rrdtool hung";

  Fetched x = await(xport), g = await(graph), l = await(listing);
  for (const Fetched* f : {&x, &g, &l}) {
    EXPECT_GE(seconds(f->took), 2.9);
    EXPECT_LT(seconds(f->took), 60.0);
  }
  EXPECT_EQ(x.response.status, 400) << x.failure;
  // The reader meets the kill either as its wake-up or as the end of output.
  EXPECT_TRUE(x.response.body ==
                  "unable to read rrdtool command output: read aborted: process killed" ||
              x.response.body == "unexpected end of command output")
      << x.response.body;
  EXPECT_EQ(g.response.status, 400) << g.failure;
  EXPECT_EQ(g.response.body, "signal: killed");
  // The hung info is killed at the command limit, logged, and the listing
  // goes on; the next info finds its child dead.
  EXPECT_EQ(l.response.status, 200) << l.failure << l.response.body;
  EXPECT_EQ(l.response.body, metricsOf({a_}));
  EXPECT_TRUE(
      server->waitForLogLine("error running rrdtool info on \"" + hang + "\": ").has_value())
      << server->log();
  EXPECT_TRUE(server->waitForLogLine("error running rrdtool info on \"" + b_ + "\": ").has_value())
      << server->log();

  // The killed children wait in the pool until a request takes them, which
  // replaces and reaps them.
  ::unlink(dir_.file("hang").c_str());
  expectEndpointsServe(*server, before.response.body);
  expectNoZombies(*server);
}

// ---- no connection waits for another ----

// A hundred graphs and four listings whose children hang until their time
// limits, each on a connection of its own, hold up nothing else: a fast
// graph, an export that finds no idle child and starts a fresh one, a
// listing and a ping with good basic credentials are each answered in their
// own time, and the hung ones end at their limits with their usual answers.
TEST_F(FaultTest, NoConnectionWaitsForAnotherWhileHundredsOfChildrenHang) {
  const std::string htpasswd = dir_.file("htpasswd");
  ASSERT_TRUE(addHtpasswdUser(htpasswd, "alice", "wonder", HtpasswdScheme::bcrypt));
  const std::vector<std::string> auth = {"Authorization: " + basicAuthorization("alice", "wonder")};
  // The listing command waits (as `sleep`) while the file "hang" exists.
  const std::string list = dir_.write(
      "list-or-hang.sh",
      "#!/bin/sh\n[ -e '" + dir_.file("hang") + "' ] && exec sleep 60\nexec '" + list_ + "'\n",
      0755);
  dir_.write("hang", "");
  // Limits far beyond what the quick requests take even on a slow machine.
  auto server = startFaked(list,
                           "rrdtool_timeout = \"20s\"\nlist_rrds_timeout = \"20s\"\n"
                           "basic_auth_htpasswd_file = \"" +
                               htpasswd + "\"\n");
  ASSERT_TRUE(server->started());

  constexpr int kGraphs = 100, kListings = 4;
  std::vector<RawConnection> hung;
  auto send = [&](const std::string& target) {
    hung.emplace_back(server->port());
    ASSERT_TRUE(hung.back().ok()) << hung.back().error();
    Exchange ex = hung.back().exchange(buildRequest("GET", target, auth), 0, {}, 5s);
    ASSERT_TRUE(ex.sentAll) << ex.describe();
  };
  const auto sent = Clock::now();
  for (int i = 0; i < kGraphs; ++i) send(graphTarget(":HANG"));
  for (int i = 0; i < kListings; ++i) send("/api/v1/list_metrics");
  // Every one of them waits in a child of its own: a graph's is `sleep`,
  // a listing's the shell that runs its command.
  ASSERT_TRUE(eventually([&] {
    size_t graphs = 0, listings = 0;
    for (const auto& c : childrenOf(server->pid())) {
      graphs += c.comm == "sleep";
      listings += c.comm == "sh";
    }
    return graphs == kGraphs && listings == kListings;
  })) << "the hung requests did not all reach their children: "
      <<
      [&] {
        std::map<std::string, int> comms;
        for (const auto& c : childrenOf(server->pid())) ++comms[c.comm];
        std::string t;
        for (const auto& [k, v] : comms) t += k + "=" + std::to_string(v) + " ";
        return t;
      }()
      << server->log().substr(0, 3000);
  ::unlink(dir_.file("hang").c_str());

  // Each answered long before the hung ones end.
  auto quick = [&](const std::string& target) {
    auto start = Clock::now();
    RawConnection c(server->port());
    Exchange ex = c.exchange(buildRequest("GET", target, auth), 1, {}, 30s);
    EXPECT_LT(seconds(Clock::now() - start), 10.0) << target;
    EXPECT_EQ(ex.responses.size(), 1u) << target << ": " << ex.describe();
    return ex.responses.empty() ? HttpResponse{} : ex.responses[0];
  };
  HttpResponse g = quick(graphTarget());
  EXPECT_EQ(g.status, 200) << g.body;
  EXPECT_TRUE(g.body.starts_with("<?xml")) << g.body.substr(0, 80);
  HttpResponse x = quick(xportTarget());
  EXPECT_EQ(x.status, 200) << x.body;
  EXPECT_TRUE(x.body.starts_with("{")) << x.body.substr(0, 80);
  HttpResponse l = quick("/api/v1/list_metrics");
  EXPECT_EQ(l.status, 200) << l.body;
  EXPECT_EQ(l.body, metricsOf({a_, b_}));
  HttpResponse p = quick("/api/v1/ping");
  EXPECT_EQ(p.body, kPong);
  EXPECT_LT(seconds(Clock::now() - sent), 19.0) << "the quick requests outlasted the limits";

  // The hung ones, at their limits.
  for (size_t i = 0; i < hung.size(); ++i) {
    Exchange ex = hung[i].read(1, {}, 60s);
    ASSERT_EQ(ex.responses.size(), 1u) << i << ": " << ex.describe();
    const HttpResponse& r = ex.responses[0];
    if (i < kGraphs) {
      EXPECT_EQ(r.status, 400) << i;
      EXPECT_EQ(r.body, "signal: killed") << i;
    } else {
      EXPECT_EQ(r.status, 500) << i;
      EXPECT_EQ(r.body, "internal error serving request") << i;
    }
  }
  EXPECT_GE(seconds(Clock::now() - sent), 19.9);
  EXPECT_TRUE(server->waitForLogLine("listing command failed: signal: killed").has_value())
      << server->log();
  // The listings' children, killed at the limit, wait in the pool until
  // exports take them in turn, which replaces and reaps them.
  for (int i = 0; i < 2 + kListings; ++i) {
    HttpResponse again = quick(xportTarget());
    EXPECT_EQ(again.status, 200) << again.body;
  }
  expectNoZombies(*server);
}

// ---- where the server's threads and children run ----

// The CPUs a process or thread may run on, as /proc lists them ("0-3,7").
std::string cpusAllowed(const std::string& statusPath) {
  for (const auto& l : splitLines(readFile(statusPath))) {
    if (l.starts_with("Cpus_allowed_list:")) {
      std::string v = l.substr(l.find(':') + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  }
  return "";
}

// The event loops hold one CPU each, but the children started for requests
// (graphs' rrdtool here, started by workers, which loops start when many
// graphs come at once) get the server's whole set of CPUs, not the one of
// the loop that asked for them.
TEST_F(FaultTest, ChildrenOfRequestsRunOnTheServersWholeSetOfCpus) {
  auto server = startFaked(list_, "rrdtool_timeout = \"20s\"\n");
  ASSERT_TRUE(server->started());
  const std::string whole = cpusAllowed("/proc/" + std::to_string(server->pid()) + "/status");
  ASSERT_FALSE(whole.empty());
  constexpr size_t kGraphs = 24;
  std::vector<std::future<Fetched>> graphs;
  for (size_t i = 0; i < kGraphs; ++i)
    graphs.push_back(fetchAsync(server->port(), graphTarget(":HANG")));
  std::vector<pid_t> children;
  ASSERT_TRUE(eventually([&] {
    children.clear();
    for (const auto& c : childrenOf(server->pid())) {
      if (c.comm == "sleep") children.push_back(c.pid);
    }
    return children.size() == kGraphs;
  })) << server->log();
  for (pid_t c : children) {
    EXPECT_EQ(cpusAllowed("/proc/" + std::to_string(c) + "/status"), whole) << c;
    ::kill(c, SIGKILL);
  }
  for (auto& g : graphs) {
    Fetched f = await(g);
    EXPECT_EQ(f.response.status, 400) << f.failure;
  }
  expectNoZombies(*server);
}

// ---- running out of descriptors ----

// Runs the server binary through a shell that first sets both limits of open
// descriptors (the server itself raises its soft limit to the hard one).
class LimitedServer : public WrappedServer {
 public:
  LimitedServer(const TempDir& dir, const std::string& config, int nofile) {
    start(dir, config, "limited-tarvex",
          "#!/bin/sh\nulimit -n " + std::to_string(nofile) + " || exit 99\nexec taskset -c 0 '" +
              serverBinary() + "' \"$@\"\n");
  }
};

TEST_F(FaultTest, RunningOutOfDescriptorsPausesAcceptingButNotServing) {
  constexpr int kLimit = 64;
  LimitedServer server(dir_, "list_rrds_command = \"" + list_ + "\"\n", kLimit);
  ASSERT_TRUE(server->started()) << server->startFailure();
  const pid_t pid = server->pid();
  EXPECT_EQ(openFilesLimit(pid), "64 64");

  // Connections, each proven served, until the server holds every
  // descriptor number below the limit (descriptors it inherited above it do
  // not count). None is closed before the end, so no descriptor frees up.
  std::vector<std::unique_ptr<RawConnection>> served;
  served.push_back(std::make_unique<RawConnection>(server->port()));
  Exchange before = served[0]->exchange(buildRequest("GET", xportTarget()), 1);
  ASSERT_EQ(before.responses.size(), 1u) << before.describe();
  const std::string wantXport = before.responses[0].body;
  ASSERT_EQ(before.responses[0].status, 200) << wantXport;
  while (fdCount(pid, kLimit) < static_cast<size_t>(kLimit)) {
    ASSERT_LT(served.size(), static_cast<size_t>(kLimit)) << "descriptors never ran out";
    auto c = std::make_unique<RawConnection>(server->port());
    ASSERT_TRUE(c->ok()) << c->error();
    Exchange ex = c->exchange(buildRequest("GET", "/api/v1/ping"), 1);
    ASSERT_EQ(ex.responses.size(), 1u) << ex.describe();
    served.push_back(std::move(c));
  }
  // More connections complete their handshake in the backlog, each with a
  // request waiting, but cannot be accepted now.
  // As many as the served connections closed below make room for: how many
  // descriptors are left for connections depends on the server's own use
  // (each event loop holds a few, and there is one loop per CPU).
  // (The wrapper pins the server to one CPU, so it runs one event loop.)
  // Half of that room stays free for the endpoints' own descriptors after.
  ASSERT_GE(served.size(), 4u) << "the server's own descriptors leave no room for connections";
  const size_t waitingCount = std::min<size_t>(16, (served.size() - 2) / 2);
  std::vector<RawConnection> waiting;
  for (size_t i = 0; i < waitingCount; ++i) {
    RawConnection c = server->connect();
    ASSERT_TRUE(c.ok()) << c.error();
    Exchange ex = c.exchange(buildRequest("GET", "/api/v1/ping"), 0, {}, 5s);
    ASSERT_TRUE(ex.sentAll) << ex.describe();
    waiting.push_back(std::move(c));
  }
  auto acceptError = server->waitForLogLine("accept error", 30s);
  ASSERT_TRUE(acceptError.has_value()) << server->log();
  EXPECT_EQ(acceptError->find("permanent"), std::string::npos) << *acceptError;

  // The established connections keep being served, an export included; a
  // graph needs new descriptors and gets its error answer.
  for (auto& c : served) {
    Exchange ex = c->exchange(buildRequest("GET", "/api/v1/ping"), 1);
    ASSERT_EQ(ex.responses.size(), 1u) << ex.describe();
    EXPECT_EQ(ex.responses[0].body, kPong);
  }
  Exchange x = served[0]->exchange(buildRequest("GET", xportTarget()), 1);
  ASSERT_EQ(x.responses.size(), 1u) << x.describe();
  EXPECT_EQ(x.responses[0].status, 200) << x.responses[0].body;
  EXPECT_EQ(x.responses[0].body, wantXport);
  Exchange g = served[1]->exchange(buildRequest("GET", graphTarget()), 1);
  ASSERT_EQ(g.responses.size(), 1u) << g.describe();
  EXPECT_EQ(g.responses[0].status, 400);
  EXPECT_NE(g.responses[0].body.find("Too many open files"), std::string::npos)
      << g.responses[0].body;
  // Nothing was answered on the waiting connections meanwhile.
  for (auto& c : waiting) {
    Exchange ex = c.read(1, {}, 10ms);
    EXPECT_TRUE(ex.responses.empty() && !ex.closed) << ex.describe();
  }

  // Once connections close, the waiting ones are accepted and answered.
  served.erase(served.begin() + 2, served.end());
  for (auto& c : waiting) {
    Exchange ex = c.read(1, {}, 30s);
    ASSERT_EQ(ex.responses.size(), 1u) << ex.describe();
    EXPECT_EQ(ex.responses[0].body, kPong);
  }
  waiting.clear();
  expectEndpointsServe(*server, wantXport);
  Exchange again = served[0]->exchange(buildRequest("GET", "/api/v1/ping"), 1);
  ASSERT_EQ(again.responses.size(), 1u) << again.describe();
  EXPECT_TRUE(server->logLinesWith("permanent").empty()) << server->log();
  expectNoZombies(*server);
}

// ---- running out of tasks ----

// Runs the server under a task limit: in a user namespace of its own, where
// RLIMIT_NPROC counts only the namespace's tasks, that is the server's
// threads and children (as root, the namespace's owner is first made an
// unprivileged user, since root ignores the limit); pinned to two CPUs.
class TaskLimitedServer : public WrappedServer {
 public:
  TaskLimitedServer(const TempDir& dir, const std::string& config, int tasks) {
    std::string asUser;
    std::string binary = serverBinary();
    if (::geteuid() == 0) {
      // The unprivileged user must reach the test's files, and the server
      // binary, whose build tree may sit below a directory only root enters.
      ::chmod(dir.path().c_str(), 0755);
      const std::string copy = dir.file("tarvex");
      std::error_code ec;
      std::filesystem::copy_file(binary, copy, std::filesystem::copy_options::overwrite_existing,
                                 ec);
      EXPECT_FALSE(ec) << "copy " << binary << ": " << ec.message();
      ::chmod(copy.c_str(), 0755);
      binary = copy;
      asUser = "setpriv --reuid=" + std::to_string(kUser) + " --regid=" + std::to_string(kUser) +
               " --clear-groups ";
    }
    const std::string limit = std::to_string(tasks);
    start(dir, config, "task-limited-tarvex",
          "#!/bin/sh\nexec " + asUser + "unshare -U -r prlimit --nproc=" + limit + ":" + limit +
              " taskset -c 0,1 '" + binary + "' \"$@\"\n");
  }

  // The server's tasks now: its threads and its children.
  long tasks() {
    return statusField(server_->pid(), "Threads") + childrenOf(server_->pid()).size();
  }
  // Sets the soft limit of the server's tasks (as the server's user, which
  // may move it below the hard limit); fails the test when that fails.
  bool setLimit(long tasks) {
    std::vector<std::string> argv = {"prlimit", "--pid", std::to_string(server_->pid()),
                                     "--nproc=" + std::to_string(tasks) + ":"};
    if (::geteuid() == 0) argv.insert(argv.begin(), asUser_.begin(), asUser_.end());
    RunOptions o;
    o.searchPath = true;
    RunResult r = runProgram(argv, o);
    EXPECT_EQ(r.exitStatus, 0) << r.describe();
    return r.exitStatus == 0;
  }

 private:
  static constexpr int kUser = 64123;  // used by no one else
  const std::vector<std::string> asUser_ = {"setpriv", "--reuid=" + std::to_string(kUser),
                                            "--regid=" + std::to_string(kUser), "--clear-groups"};
};

TEST_F(FaultTest, BlockingRequestsUnderATaskLimitAreAllAnswered) {
  // Graphs wait for a line on the fifo "gate" before rrdtool runs, so all
  // of them are in the server at once, however fast the machine.
  const std::string gate = dir_.file("gate");
  ASSERT_EQ(::mkfifo(gate.c_str(), 0666), 0) << std::strerror(errno);
  ::chmod(gate.c_str(), 0666);
  const std::string gated = dir_.write(
      "gated-rrdtool",
      "#!/bin/sh\n[ \"$1\" = - ] || read -r go < '" + gate + "'\nexec rrdtool \"$@\"\n", 0755);
  // Each graph waits at the gate with a child of its own, as many as the
  // task limit lets start; the others are refused.
  constexpr int kTasks = 120, kRequests = 100;
  TaskLimitedServer server(dir_, "rrdtool_command = \"exec " + gated + "\"\n", kTasks);
  ASSERT_TRUE(server->started()) << server->startFailure();
  const pid_t pid = server->pid();
  const long threadsAtRest = statusField(pid, "Threads");  // one worker among them

  // Sends kRequests graph requests, each on its own connection.
  auto sendGraphs = [&](std::vector<RawConnection>& conns) {
    for (int i = 0; i < kRequests; ++i) {
      conns.emplace_back(server->port());
      ASSERT_TRUE(conns.back().ok()) << conns.back().error();
      Exchange ex = conns.back().exchange(buildRequest("GET", graphTarget()), 0, {}, 5s);
      ASSERT_TRUE(ex.sentAll) << ex.describe();
    }
  };
  // Reads one answer on each: the image, or the error of a child that the
  // task limit refused; returns how many were images.
  auto readAnswers = [&](std::vector<RawConnection>& conns) {
    size_t images = 0;
    for (auto& c : conns) {
      Exchange ex = c.read(1, {}, 60s);
      EXPECT_EQ(ex.responses.size(), 1u) << ex.describe();
      if (ex.responses.size() != 1) continue;
      const HttpResponse& r = ex.responses[0];
      if (r.status == 200) {
        EXPECT_TRUE(r.body.starts_with("<?xml")) << r.body.substr(0, 80);
        ++images;
      } else {
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_NE(r.body.find("Resource temporarily unavailable"), std::string::npos) << r.body;
      }
    }
    conns.clear();
    return images;
  };

  // No room for one more task: no worker and no child can start. The one
  // worker there is starts no child for any graph, each answered with the
  // refusal; none ends the server.
  ASSERT_TRUE(server.setLimit(server.tasks()));
  std::vector<RawConnection> graphs;
  sendGraphs(graphs);
  EXPECT_EQ(readAnswers(graphs), 0u);
  EXPECT_EQ(statusField(pid, "Threads"), threadsAtRest);
  Fetched ping = fetch(server->port(), "/api/v1/ping", 10s);
  EXPECT_EQ(ping.response.body, kPong) << ping.failure;
  EXPECT_TRUE(server->alive()) << server->log();
  ASSERT_TRUE(server.setLimit(kTasks));

  // A hundred graphs at once: their children wait at the gate, as many as
  // the limit allows, and pings are answered meanwhile. Once the gate opens
  // every graph is answered, with its image or the refusal.
  sendGraphs(graphs);
  ASSERT_TRUE(eventually([&] {
    for (const auto& c : childrenOf(pid)) {
      if (c.comm == "gated-rrdtool") return true;
    }
    return false;
  })) << server->log();
  for (int i = 0; i < 3; ++i) {
    Fetched meanwhile = fetch(server->port(), "/api/v1/ping", 10s);
    EXPECT_EQ(meanwhile.response.body, kPong) << meanwhile.failure;
  }
  int gateFd = ::open(gate.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(gateFd, 0) << std::strerror(errno);
  const std::string lines(4 * kRequests, '\n');  // more than every graph below takes
  ASSERT_EQ(::write(gateFd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  EXPECT_GE(readAnswers(graphs), 1u);
  EXPECT_TRUE(server->alive()) << server->log();

  // Later graphs succeed as well.
  for (int i = 0; i < 3; ++i) {
    Fetched g = fetch(server->port(), graphTarget());
    EXPECT_EQ(g.response.status, 200) << g.failure << g.response.body;
  }
  ::close(gateFd);
  expectNoZombies(*server);
}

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
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    constexpr size_t kBatch = 500;
    while (n > 0) {
      std::vector<pollfd> batch;
      for (size_t i = 0; i < std::min(n, kBatch); ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return std::string("socket: ") + std::strerror(errno);
        fds_.push_back(fd);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
            errno != EINPROGRESS)
          return std::string("connect: ") + std::strerror(errno);
        batch.push_back({fd, POLLOUT, 0});
      }
      const auto deadline = Clock::now() + 30s;
      for (size_t done = 0; done < batch.size();) {
        int left =
            static_cast<int>(std::chrono::duration_cast<Millis>(deadline - Clock::now()).count());
        if (left <= 0) return "connections did not complete";
        if (::poll(batch.data(), batch.size(), left) < 0 && errno != EINTR)
          return std::string("poll: ") + std::strerror(errno);
        for (auto& p : batch) {
          if (p.fd < 0 || p.revents == 0) continue;
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err != 0) return std::string("connect: ") + std::strerror(err);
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
    for (size_t i = from; i < to; ++i) {
      size_t done = 0;
      while (done < bytes.size()) {
        ssize_t w = ::send(fds_[i], bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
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
    std::vector<std::string> got(to - from);
    for (size_t i = from; i < to; ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fds_[i], &ev);
    }
    size_t pongs = 0, open = to - from;
    auto problem = [&](const std::string& p) {
      if (firstProblem->empty()) *firstProblem = p;
    };
    const auto deadline = Clock::now() + timeout;
    std::vector<epoll_event> evs(1024);
    char buf[4096];
    while (open > 0) {
      int left =
          static_cast<int>(std::chrono::duration_cast<Millis>(deadline - Clock::now()).count());
      if (left <= 0) break;
      int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), left);
      for (int k = 0; k < n; ++k) {
        size_t i = evs[k].data.u64;
        ssize_t r = ::recv(fds_[i], buf, sizeof buf, 0);
        bool atEof = r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR);
        if (r > 0) got[i - from].append(buf, static_cast<size_t>(r));
        ParseOutcome o = parseResponse(got[i - from], false, atEof);
        if (o.state == ParseState::incomplete && !atEof) continue;
        if (o.state == ParseState::complete && o.response.status == 200 &&
            o.response.body == kPong) {
          ++pongs;
        } else {
          problem("connection " + std::to_string(i) + ": " + got[i - from].substr(0, 200));
        }
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fds_[i], nullptr);
        --open;
      }
    }
    if (open > 0) problem(std::to_string(open) + " connections did not answer in time");
    ::close(ep);
    return pongs;
  }

 private:
  std::vector<int> fds_;
};

TEST(FaultConnectionsTest, TenThousandConnectionsWithSlowClientsAmongThem) {
  constexpr size_t kConnections = 10000;
  constexpr size_t kSlow = 300;
  constexpr int kSlowSeconds = 10;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlim_t need = kConnections + 512;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < need) {
    GTEST_SKIP() << "the hard limit of open files is " << lim.rlim_max << "; this test needs "
                 << need;
  }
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

  Swarm swarm;
  ASSERT_EQ(swarm.connect(server.port(), kConnections), "");
  ASSERT_TRUE(
      eventually([&] { return fdCount(server.pid()) >= baseFds + kConnections; }, 60s, 100ms))
      << "the server holds " << fdCount(server.pid()) << " descriptors";

  // Other clients, on a kept connection and on fresh ones, while the slow
  // clients send their request one byte a second.
  std::atomic<bool> stop{false};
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
  std::string sendProblem;
  for (int s = 0; s < kSlowSeconds && sendProblem.empty(); ++s) {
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
  problem.clear();
  EXPECT_EQ(swarm.readPongs(kSlow, swarm.size(), 120s, &problem), swarm.size() - kSlow) << problem;
  EXPECT_TRUE(server.logLinesWith("too many open connections").empty());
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
