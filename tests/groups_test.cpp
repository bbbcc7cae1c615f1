// Time limits with an rrdtool_command that does not exec: the shell forks
// rrdtool (or a wrapper forks a writer), so the child that the server
// started is not the process that hangs. A hung graph, export and listing
// are each answered at their limit, and nothing that their child started is
// left running. The real shell runs everything; a small fake rrdtool hangs
// on a marker word.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness/faults.hpp"

namespace tarvex::e2e {
namespace {

// The fake rrdtool. A command holding HANG starts `sleep 60` in the
// background, notes its pid in the file "started" and waits for it, so the
// sleep is a grandchild of the process the server started (or further
// down). Other commands go to the real rrdtool, one line at a time in the
// remote-control mode; at the end of its input it leaves the file eof-<pid>.
std::string forkingFake(const std::string& dir) {
  return "#!/bin/sh\n"
         "dir='" +
         dir +
         "'\n"
         "hang() { sleep 60 & printf '%s\\n' \"$!\" >> \"$dir/started\"; wait; }\n"
         "if [ \"$1\" != - ]; then\n"
         "  case \"$*\" in *HANG*) hang; exit 1 ;; esac\n"
         "  rrdtool \"$@\"\n"
         "  exit\n"
         "fi\n"
         "while IFS= read -r line; do\n"
         "  case \"$line\" in *HANG*) hang ;; esac\n"
         "  printf '%s\\n' \"$line\" | rrdtool -\n"
         "done\n"
         ": > \"$dir/eof-$$\"\n";
}

// Whether process pid still runs (gone, or a zombie that someone else will
// reap, counts as ended).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

class ForkingCommandTest : public TwoRrdFilesTest {
 protected:
  void SetUp() override {
    TwoRrdFilesTest::SetUp();
    fake_ = dir_.write("fake-rrdtool", forkingFake(dir_.path()), 0755);
  }

  // The server whose rrdtool_command forks: "cd <dir> && <fake>".
  std::unique_ptr<ServerProcess> start(const std::string& extra) {
    auto s = std::make_unique<ServerProcess>(
        dir_, "rrdtool_command = \"cd " + dir_.path() + " && " + fake_ +
                  "\"\nrrdtool_timeout = \"2s\"\nlist_rrds_timeout = \"2s\"\n" + extra);
    EXPECT_TRUE(s->started()) << s->startFailure();
    return s;
  }

  // The pids of the sleeps that the hung commands started.
  std::vector<pid_t> started() const {
    std::vector<pid_t> pids;
    for (const auto& l : splitLines(readFile(dir_.file("started")))) {
      if (!l.empty()) pids.push_back(std::atoi(l.c_str()));
    }
    return pids;
  }

  // The answer came at the limit (2 s), and every sleep started has ended.
  // A pooled child killed at the limit stays unreaped until the next
  // hand-out's check finds it; a graph's child is reaped before the answer.
  void expectEndedAtTheLimit(const Fetched& f, ServerProcess& server, bool reaped = false) {
    EXPECT_GE(seconds(f.took), 1.9) << f.response.body;
    EXPECT_LT(seconds(f.took), 2.5) << f.response.body;
    auto pids = started();
    ASSERT_FALSE(pids.empty()) << "the hung command started nothing";
    for (pid_t p : pids) {
      EXPECT_TRUE(eventually([&] { return !running(p); }, 2s)) << "pid " << p << " outlived it";
    }
    if (!reaped) return;
    EXPECT_EQ(zombiesOf(server.pid()), 0u) << "zombie children of the server";
  }

  std::string xportTarget(const std::string& extra) const {
    return "/api/v1/xport?start=1700000000&end=1700004000&xport=" +
           percentEncode("DEF:a=" + a_ + ":in:AVERAGE XPORT:a" + extra);
  }

  std::string fake_;
};

TEST_F(ForkingCommandTest, HungGraphIsAnsweredAtItsLimit) {
  auto server = start("");
  ASSERT_TRUE(server->started());
  Fetched g =
      fetch(server->port(), "/api/v1/graph?start=1700000000&end=1700004000&graph=" +
                                percentEncode("DEF:a=" + a_ + ":in:AVERAGE LINE1:a#ff0000:HANG"));
  EXPECT_EQ(g.response.status, 400) << g.failure;
  EXPECT_EQ(g.response.body, "signal: killed");
  expectEndedAtTheLimit(g, *server, true);
}

TEST_F(ForkingCommandTest, HungExportIsAnsweredAtItsLimitAndTheNextOneServes) {
  auto server = start("");
  ASSERT_TRUE(server->started());
  Fetched before = fetch(server->port(), xportTarget(""));
  ASSERT_EQ(before.response.status, 200) << before.failure << before.response.body;

  Fetched x = fetch(server->port(), xportTarget(":HANG"));
  EXPECT_EQ(x.response.status, 400) << x.failure;
  EXPECT_TRUE(x.response.body ==
                  "unable to read rrdtool command output: read aborted: process killed" ||
              x.response.body == "unexpected end of command output")
      << x.response.body;
  expectEndedAtTheLimit(x, *server);

  // The killed child fails the next hand-out's check and is replaced.
  Fetched after = fetch(server->port(), xportTarget(""));
  EXPECT_EQ(after.response.status, 200) << after.failure << after.response.body;
  EXPECT_EQ(after.response.body, before.response.body);
}

TEST_F(ForkingCommandTest, HungListingIsAnsweredAtItsLimit) {
  // The listing prints a path, then hangs in a process that it forked.
  const std::string list =
      dir_.write("list-hang.sh",
                 "#!/bin/sh\nprintf '%s\\n' '" + a_ + "'\nsleep 60 & printf '%s\\n' \"$!\" >> '" +
                     dir_.file("started") + "'\nwait\n",
                 0755);
  auto server = start("list_rrds_command = \"cd " + dir_.path() + " && " + list + "\"\n");
  ASSERT_TRUE(server->started());
  Fetched l = fetch(server->port(), "/api/v1/list_metrics");
  EXPECT_EQ(l.response.status, 500) << l.failure << l.response.body;
  EXPECT_EQ(l.response.body, "internal error serving request");
  expectEndedAtTheLimit(l, *server);
}

TEST_F(ForkingCommandTest, PooledChildrenSeeTheEndOfTheirInputWhenTheServerIsKilled) {
  auto server = start("");
  ASSERT_TRUE(server->started());
  Fetched x = fetch(server->port(), xportTarget(""));
  ASSERT_EQ(x.response.status, 200) << x.failure << x.response.body;
  ASSERT_EQ(::kill(server->pid(), SIGKILL), 0);
  ASSERT_TRUE(server->waitExit(10s));
  server->stop();
  // Each child in its own group still reads the end of its input.
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      if (e.path().filename().string().starts_with("eof-")) return true;
    }
    return false;
  })) << "no pooled child saw the end of its input";
}

}  // namespace
}  // namespace tarvex::e2e
