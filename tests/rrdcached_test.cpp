// End-to-end tests of the scale-out set-up: one rrdcached, started here in a
// temporary directory and told to flush nothing on its own, shared by two
// tarvex instances whose rrdtool children reach it through RRDCACHED_ADDRESS
// set in rrdtool_command, over a unix socket and over TCP. Updates go in
// through the daemon's write socket; the instances use a socket that takes
// only read commands. Exports, graphs and listings of both instances must
// see updates that the rrd files on disk do not hold yet. Then the daemon is
// restarted under a live remote-control pool, whose next export and listing
// must succeed on the same child.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness.hpp"

namespace tarvex::e2e {
namespace {

namespace fs = std::filesystem;

// Step-aligned times, so that every update fills exactly one row.
constexpr std::int64_t kT0 = 1699999800;
constexpr std::int64_t kStep = 300;
// Each batch writes this many rows per file; the export window holds four.
constexpr int kBatch = 6;
constexpr int kWindowRows = 4 * kBatch;

const std::vector<std::string> kFiles = {"hosts/web1.rrd", "hosts/web2.rrd", "router.rrd"};

std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = dir + "/" + name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

RunResult rrdtool(const std::vector<std::string>& args, const std::string& cwd = "") {
  std::vector<std::string> argv{"rrdtool"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o;
  o.searchPath = true;
  o.cwd = cwd;
  return runProgram(argv, o);
}

enum class Transport { unixSocket, tcp };

std::string transportName(Transport t) { return t == Transport::unixSocket ? "UnixSocket" : "Tcp"; }

// One rrdcached in dir: base directory dir/db (-b, -B), a unix socket that
// takes every command (the test's updates), and the instances' sockets, unix
// and TCP, that take only the reading commands. -w 3600 and -f 7200: nothing is written to the
// files unless a client asks for a flush (reads do) or the daemon stops (-F).
class Rrdcached final {
 public:
  explicit Rrdcached(const TempDir& dir)
      : dir_(dir.path()),
        base_(dir.file("db")),
        readSocket_(dir.file("read.sock")),
        writeSocket_(dir.file("write.sock")),
        port_(freePort()) {
    fs::create_directories(base_ + "/hosts");
    // The unix-socket client resolves paths itself; -B compares them with
    // the base directory, so both must be the canonical form.
    base_ = fs::canonical(base_).string();
  }

  const std::string& base() const { return base_; }
  std::string readAddress(Transport t) const {
    return t == Transport::unixSocket ? "unix:" + readSocket_
                                      : "127.0.0.1:" + std::to_string(port_);
  }
  std::string writeAddress() const { return "unix:" + writeSocket_; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }

  // Starts the daemon and waits until all three sockets answer.
  bool start() {
    std::string program = findProgram("rrdcached");
    if (program.empty()) {
      ADD_FAILURE() << "rrdcached is not installed (scripts/install-deps installs it)";
      return false;
    }
    ::unlink(readSocket_.c_str());
    ::unlink(writeSocket_.c_str());
    ::unlink((dir_ + "/rrdcached.pid").c_str());
    ++starts_;
    std::string log = dir_ + "/rrdcached." + std::to_string(starts_);
    child_.emplace(std::vector<std::string>{program, "-g",
                                            "-p",    dir_ + "/rrdcached.pid",
                                            "-b",    base_,
                                            "-B",    "-F",
                                            "-w",    "3600",
                                            "-f",    "7200",
                                            "-o",    log + ".log",
                                            "-l",    "unix:" + writeSocket_,
                                            "-P",    "FETCH,FLUSH,FLUSHALL,INFO,LIST",
                                            "-l",    "unix:" + readSocket_,
                                            "-l",    readAddress(Transport::tcp)},
                   log + ".out", log + ".err");
    if (!child_->started()) {
      ADD_FAILURE() << "rrdcached: " << child_->startError();
      return false;
    }
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!child_->alive()) break;
      bool ready = true;
      for (const std::string& address :
           {writeAddress(), readAddress(Transport::unixSocket), readAddress(Transport::tcp)}) {
        RunResult r = rrdtool({"list", "--daemon", address, "/"});
        ready = ready && r.startError.empty() && r.exitStatus == 0;
      }
      if (ready) return true;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "rrdcached did not come up: " << child_->stderrText()
                  << readFile(log + ".log");
    return false;
  }

  // SIGTERM by pid; -F writes every pending update before it exits.
  void stop() {
    if (child_) child_->stop();
    child_.reset();
  }

 private:
  std::string dir_;
  std::string base_;
  std::string readSocket_;
  std::string writeSocket_;
  int port_;
  int starts_ = 0;
  std::optional<ChildProcess> child_;
};

// The rrd files, made on disk without the daemon: two gauges, one row per
// step, nothing written yet.
void makeFiles(const Rrdcached& daemon) {
  for (const std::string& f : kFiles) {
    ASSERT_TRUE(runRrdtool({"create", daemon.base() + "/" + f, "--start", std::to_string(kT0),
                            "--step", std::to_string(kStep), "DS:in:GAUGE:600:U:U",
                            "DS:out:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:288"}));
  }
}

// Batch k (from 0) writes rows 6k+1 .. 6k+6 of every file through the daemon:
// in = n, out = 10 n for row n at kT0 + n steps.
void writeBatch(const Rrdcached& daemon, int k) {
  for (const std::string& f : kFiles) {
    std::vector<std::string> args{"update", "--daemon", daemon.writeAddress(),
                                  daemon.base() + "/" + f};
    for (int n = k * kBatch + 1; n <= (k + 1) * kBatch; ++n) {
      args.push_back(std::to_string(kT0 + n * kStep) + ":" + std::to_string(n) + ":" +
                     std::to_string(10 * n));
    }
    ASSERT_TRUE(runRrdtool(args));
  }
}

// last_update of the file as stored on disk, read without the daemon.
std::int64_t lastUpdateOnDisk(const Rrdcached& daemon, const std::string& file) {
  RunResult r = rrdtool({"info", daemon.base() + "/" + file});
  std::smatch m;
  if (r.exitStatus != 0 || !std::regex_search(r.out, m, std::regex(R"(last_update = (\d+))"))) {
    ADD_FAILURE() << "rrdtool info: " << r.describe();
    return -1;
  }
  return std::stoll(m[1]);
}

// Rows written so far: the update's time as kept by the daemon's files.
std::int64_t rowTime(int rows) { return kT0 + rows * kStep; }

// The values of rrdtool's JSON export, nulls as NaN.
std::vector<double> exportValues(const std::string& json) {
  std::vector<double> out;
  auto at = json.find("\"data\"");
  if (at == std::string::npos) return out;
  std::regex value(R"(null|[-+]?\d+(\.\d+)?(e[-+]?\d+)?)");
  std::string data = json.substr(at);
  for (auto it = std::sregex_iterator(data.begin(), data.end(), value);
       it != std::sregex_iterator(); ++it) {
    out.push_back(it->str() == "null" ? NAN : std::strtod(it->str().c_str(), nullptr));
  }
  return out;
}

// What the export window must show once `rows` rows are written: 1..rows,
// then nothing.
std::vector<double> expectedValues(int rows) {
  std::vector<double> v;
  for (int n = 1; n <= kWindowRows; ++n) v.push_back(n <= rows ? n : NAN);
  return v;
}

void expectValues(const std::vector<double>& got, const std::vector<double>& want,
                  const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << what << ": row " << i + 1 << " is " << got[i];
    } else {
      EXPECT_EQ(got[i], want[i]) << what << ": row " << i + 1;
    }
  }
}

const std::string kWindow = "&start=" + std::to_string(kT0) +
                            "&end=" + std::to_string(kT0 + kWindowRows * kStep) + "&step=300";

std::string xportTarget(const std::string& file) {
  return "/api/v1/xport?xport=DEF:a=" + file + ":in:AVERAGE+XPORT:a:in" + kWindow;
}

// A graph whose image depends on every row in the window; the same words
// run by rrdtool itself give the reference image.
const std::string kGraphSize = "&width=200&height=80&start=" + std::to_string(kT0) +
                               "&end=" + std::to_string(kT0 + kWindowRows * kStep);
std::string graphTarget(const std::string& file) {
  return "/api/v1/graph?graph=DEF:a=" + file + ":in:AVERAGE+LINE1:a%23ff0000" + kGraphSize;
}
std::string localGraph(const Rrdcached& daemon, const std::string& file) {
  RunResult r =
      rrdtool({"graph", "-", "--width=200", "--height=80", "--start=" + std::to_string(kT0),
               "--end=" + std::to_string(kT0 + kWindowRows * kStep), "--imgformat=SVG", "--",
               "DEF:a=" + file + ":in:AVERAGE", "LINE1:a#ff0000"},
              daemon.base());
  EXPECT_EQ(r.exitStatus, 0) << r.describe();
  return r.out;
}

// The configuration of an instance that reaches the daemon over transport t.
// Over the unix socket rrdtool resolves relative paths itself, so its
// children work in the daemon's base directory; over TCP the daemon
// resolves them, and the children work in "/", where the paths mean nothing.
std::string instanceConfig(const Rrdcached& daemon, Transport t) {
  std::string address = daemon.readAddress(t);
  std::string cd = t == Transport::unixSocket ? daemon.base() : "/";
  return "rrdtool_command = \"cd '" + cd + "' && exec env RRDCACHED_ADDRESS=" + address +
         " rrdtool\"\n" + "list_rrds_command = \"rrdtool list --recursive --daemon " + address +
         " /\"\n";
}

// The rrdtool children of a process (its remote-control pool), by pid.
std::set<pid_t> rrdtoolChildren(pid_t parent) {
  std::set<pid_t> out;
  for (const auto& c : testsupport::childrenOf(parent)) {
    if (c.comm == "rrdtool") out.insert(c.pid);
  }
  return out;
}

std::vector<std::string> jsonStrings(const std::string& body) {
  std::vector<std::string> out;
  std::regex str(R"re("([^"\\]*)")re");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), str); it != std::sregex_iterator();
       ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

class RrdcachedTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    // Only rrdtool_command points the children at the daemon.
    ::unsetenv("RRDCACHED_ADDRESS");
    daemon_.emplace(dir_);
    ASSERT_TRUE(daemon_->start());
    makeFiles(*daemon_);
  }

  TempDir dir_;
  std::optional<Rrdcached> daemon_;
};

TEST_P(RrdcachedTest, TwoInstancesSeeUpdatesNotYetOnDisk) {
  Rrdcached& daemon = *daemon_;
  TempDir dirA, dirB;
  ServerProcess a(dirA, instanceConfig(daemon, GetParam()));
  ServerProcess b(dirB, instanceConfig(daemon, GetParam()));
  ASSERT_TRUE(a.started()) << a.startFailure();
  ASSERT_TRUE(b.started()) << b.startFailure();
  ServerProcess* instances[] = {&a, &b};
  int rows = 0;
  int requests = 0;

  // Each read follows a fresh batch that the file on disk does not hold.
  auto freshBatch = [&](const std::string& file) {
    std::int64_t onDisk = lastUpdateOnDisk(daemon, file);
    writeBatch(daemon, rows / kBatch);
    rows += kBatch;
    EXPECT_EQ(lastUpdateOnDisk(daemon, file), onDisk)
        << "the daemon wrote " << file << " on its own";
    EXPECT_LT(onDisk, rowTime(rows - kBatch + 1)) << file << " already holds the batch";
  };

  // Exports: instance A, then B, each right after a batch.
  for (ServerProcess* s : instances) {
    freshBatch("hosts/web1.rrd");
    HttpResponse r = s->get(xportTarget("hosts/web1.rrd"));
    ++requests;
    ASSERT_EQ(r.status, 200) << r.body << s->log();
    EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json; charset=utf8");
    expectValues(exportValues(r.body), expectedValues(rows),
                 "export through instance " + s->address());
  }

  // Graphs: the image of a fresh batch, not the one of the data on disk.
  for (ServerProcess* s : instances) {
    std::string before = localGraph(daemon, "hosts/web2.rrd");
    freshBatch("hosts/web2.rrd");
    HttpResponse r = s->get(graphTarget("hosts/web2.rrd"));
    ++requests;
    ASSERT_EQ(r.status, 200) << r.body << s->log();
    EXPECT_EQ(r.header("Content-Type").value_or(""), "image/svg+xml");
    EXPECT_NE(r.body, before) << "the graph shows only what was on disk";
    // The request made the daemon write the batch; rrdtool alone now draws
    // the same image from the file.
    EXPECT_EQ(lastUpdateOnDisk(daemon, "hosts/web2.rrd"), rowTime(rows));
    EXPECT_EQ(r.body, localGraph(daemon, "hosts/web2.rrd"))
        << "graph through instance " << s->address();
  }

  // Listings: paths relative to the daemon's base directory, listed by the
  // daemon; the info commands go through it too, which writes router.rrd's
  // pending batch.
  std::set<std::string> all;
  for (const std::string& f : kFiles) {
    all.insert(f + ":in");
    all.insert(f + ":out");
  }
  for (ServerProcess* s : instances) {
    freshBatch("router.rrd");
    HttpResponse r = s->get("/api/v1/list_metrics");
    ++requests;
    ASSERT_EQ(r.status, 200) << r.body << s->log();
    std::vector<std::string> metrics = jsonStrings(r.body);
    EXPECT_EQ(std::set<std::string>(metrics.begin(), metrics.end()), all) << r.body;
    EXPECT_EQ(metrics.size(), all.size()) << r.body;
    EXPECT_EQ(lastUpdateOnDisk(daemon, "router.rrd"), rowTime(rows))
        << "info did not go through the daemon";

    HttpResponse g = s->get("/api/v1/list_metrics?glob=hosts/*:out");
    ASSERT_EQ(g.status, 200) << g.body;
    std::vector<std::string> outs = jsonStrings(g.body);
    EXPECT_EQ(std::set<std::string>(outs.begin(), outs.end()),
              (std::set<std::string>{"hosts/web1.rrd:out", "hosts/web2.rrd:out"}))
        << g.body;
    EXPECT_EQ(outs.size(), 2u) << g.body;
  }

  // The instances' socket refuses writes.
  RunResult refused = rrdtool({"update", "--daemon", daemon.readAddress(GetParam()), "router.rrd",
                               std::to_string(rowTime(rows + 1)) + ":1:1"},
                              daemon.base());
  EXPECT_NE(refused.exitStatus, 0) << "the read socket took an update";

  std::cout << "[ figures  ] " << transportName(GetParam()) << ": 2 instances, " << kFiles.size()
            << " files, " << rows / kBatch * kFiles.size() << " update commands of " << kBatch
            << " rows each through the daemon, " << requests
            << " reads (exports, graphs, listings),"
            << " each right after a batch that the files did not hold\n";
}

TEST_P(RrdcachedTest, PoolSurvivesDaemonRestart) {
  Rrdcached& daemon = *daemon_;
  writeBatch(daemon, 0);
  TempDir dirA;
  ServerProcess a(dirA, instanceConfig(daemon, GetParam()));
  ASSERT_TRUE(a.started()) << a.startFailure();

  // The export connects the pooled child to the daemon.
  HttpResponse first = a.get(xportTarget("hosts/web1.rrd"));
  ASSERT_EQ(first.status, 200) << first.body << a.log();
  expectValues(exportValues(first.body), expectedValues(kBatch), "before the restart");
  std::set<pid_t> children = rrdtoolChildren(a.pid());
  ASSERT_EQ(children.size(), 1u) << "one remote-control child expected";

  // The child's connection is stale now, and the pool's checks cannot tell.
  // Over the unix socket rrdtool's next write to it raises SIGPIPE, which
  // kills a child that has it at its default; ignored, rrdtool connects anew.
  // Over TCP that write succeeds and the reply is the connection's end,
  // which rrdtool reports for that command ("... while talking to
  // rrdcached") before it connects anew: the command must go once more.
  daemon.stop();
  ASSERT_TRUE(daemon.start());
  HttpResponse second = a.get(xportTarget("hosts/web1.rrd"));
  std::cout << "[ figures  ] " << transportName(GetParam())
            << ": first export after the restart: " << second.status
            << (second.status == 200 ? "" : " " + second.body) << "\n";
  ASSERT_EQ(second.status, 200) << second.body << a.log();
  expectValues(exportValues(second.body), expectedValues(kBatch), "after the restart");

  // The listing's info commands meet the same stale connection.
  daemon.stop();
  ASSERT_TRUE(daemon.start());
  HttpResponse listing = a.get("/api/v1/list_metrics?glob=**:in");
  ASSERT_EQ(listing.status, 200) << listing.body << a.log();
  std::vector<std::string> metrics = jsonStrings(listing.body);
  EXPECT_EQ(std::set<std::string>(metrics.begin(), metrics.end()),
            (std::set<std::string>{"hosts/web1.rrd:in", "hosts/web2.rrd:in", "router.rrd:in"}))
      << listing.body << a.log();

  EXPECT_EQ(rrdtoolChildren(a.pid()), children)
      << "the remote-control child did not survive the restarts";

  // Updates written after the restarts are seen as well.
  writeBatch(daemon, 1);
  HttpResponse third = a.get(xportTarget("hosts/web1.rrd"));
  ASSERT_EQ(third.status, 200) << third.body;
  expectValues(exportValues(third.body), expectedValues(2 * kBatch),
               "new updates after the restarts");
}

// A writer over the unix socket that names a file relative to the daemon's
// base directory must run in that directory: rrdtool resolves the path
// against its own working directory before it sends it (scale-out.md).
// The same daemon and servers, over the unix socket alone.
class RrdcachedUnixSocketTest : public RrdcachedTest {};

TEST_P(RrdcachedUnixSocketTest, WritersRunInTheBaseDirectory) {
  Rrdcached& daemon = *daemon_;
  TempDir elsewhere;
  const std::string row = std::to_string(rowTime(1)) + ":1:10";
  RunResult outside = rrdtool({"update", "--daemon", daemon.writeAddress(), "hosts/web1.rrd", row},
                              elsewhere.path());
  EXPECT_NE(outside.exitStatus, 0) << outside.describe();
  EXPECT_NE(outside.err.find("realpath(hosts/web1.rrd)"), std::string::npos) << outside.describe();
  RunResult inBase =
      rrdtool({"update", "--daemon", daemon.writeAddress(), "hosts/web1.rrd", row}, daemon.base());
  EXPECT_EQ(inBase.exitStatus, 0) << inBase.describe();

  TempDir dirA;
  ServerProcess a(dirA, instanceConfig(daemon, GetParam()));
  ASSERT_TRUE(a.started()) << a.startFailure();
  HttpResponse r = a.get(xportTarget("hosts/web1.rrd"));
  ASSERT_EQ(r.status, 200) << r.body;
  expectValues(exportValues(r.body), expectedValues(1), "the row written from the base directory");
}

INSTANTIATE_TEST_SUITE_P(Transports, RrdcachedTest,
                         ::testing::Values(Transport::unixSocket, Transport::tcp),
                         [](const ::testing::TestParamInfo<Transport>& p) {
                           return transportName(p.param);
                         });
INSTANTIATE_TEST_SUITE_P(Transports, RrdcachedUnixSocketTest,
                         ::testing::Values(Transport::unixSocket),
                         [](const ::testing::TestParamInfo<Transport>& p) {
                           return transportName(p.param);
                         });

}  // namespace
}  // namespace tarvex::e2e
