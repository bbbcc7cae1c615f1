// The built server at its limits: rrdtool that hangs until the time limit,
// hundreds of hanging children at once, the CPUs its children run on, and
// the server running out of descriptors and of tasks. A small fake program
// stands in for rrdtool where it must hang (harness/faults.hpp).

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

// The children started for requests (graphs' rrdtool here, started by
// workers, which loops start when many graphs come at once) and every
// thread of the server, workers included, get the server's whole set of
// CPUs: nothing is held to the CPU of the loop that asked for it.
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
  const std::string tasks = "/proc/" + std::to_string(server->pid()) + "/task";
  for (const auto& t : std::filesystem::directory_iterator(tasks)) {
    // A worker that has just ended has no status left to read.
    std::string cpus = cpusAllowed(t.path().string() + "/status");
    if (!cpus.empty()) EXPECT_EQ(cpus, whole) << t.path();
  }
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

}  // namespace
}  // namespace tarvex::e2e
