// End-to-end tests of the remote-control pool as a client sees it, through
// the built server over loopback HTTP: the lines each rrdtool child receives
// (a reused child answers "pwd" before every command, a command is never sent
// twice), children replaced when the check fails or a command ends them, and
// NUL bytes, which rrdtool would join to the next line, refused before they
// reach a child. A small fake rrdtool that records its input stands in where
// rrdtool must misbehave; it hands every other line to the real rrdtool.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "harness/harness.hpp"

namespace tarvex::e2e {
namespace {

// Notes "<pid> <line>" in $dir/received for every line, then: "pwd" while
// the file $dir/nopwd exists answers "ERROR: no"; "pwd" while $dir/diepwd
// exists removes it, answers and ends the child; a line holding EXIT ends
// the child without an answer; one holding HANG leaves a process behind
// that holds the child's output open for 30 s, and ends the child without
// an answer; one holding HOLD waits for a line on the fifo $dir/release
// first. Every other line, and a HOLD line after its wait, goes to the
// real rrdtool.
std::string recordingRrdtool(const std::string& dir) {
  return "#!/bin/sh\n"
         "dir='" +
         dir +
         "'\n"
         "while IFS= read -r line; do\n"
         "  printf '%s %s\\n' \"$$\" \"$line\" >> \"$dir/received\"\n"
         "  case \"$line\" in\n"
         "    pwd) if [ -e \"$dir/nopwd\" ]; then echo 'ERROR: no'; continue; fi\n"
         "      if [ -e \"$dir/diepwd\" ]; then rm -f \"$dir/diepwd\"; echo pwd | rrdtool -; exit "
         "0; fi ;;\n"
         "    *EXIT*) exit 0 ;;\n"
         "    *HANG*) sleep 30 & exit 0 ;;\n"
         "    *HOLD*) read -r go < \"$dir/release\" ;;\n"
         "  esac\n"
         "  printf '%s\\n' \"$line\" | rrdtool -\n"
         "done\n";
}

struct Received {
  std::string pid;
  std::string line;
};

bool reaped(const std::string& pid) {
  return ::kill(std::atoi(pid.c_str()), 0) != 0 && errno == ESRCH;
}

class PoolEndToEndTest : public TwoRrdFilesTest {
 protected:
  void SetUp() override {
    TwoRrdFilesTest::SetUp();
    fake_ = dir_.write("fake-rrdtool", recordingRrdtool(dir_.path()), 0755);
  }

  // rrdtool_timeout is far beyond the client's wait: an answer that comes
  // at all came without a child held to its time limit.
  std::unique_ptr<ServerProcess> start(bool faked, const std::string& extra = "") {
    std::string config = "rrdtool_timeout = \"1h\"\n" + extra;
    if (faked) config += "rrdtool_command = \"exec " + fake_ + "\"\n";
    auto s = std::make_unique<ServerProcess>(dir_, config);
    EXPECT_TRUE(s->started()) << s->startFailure();
    return s;
  }

  std::vector<Received> received() const {
    std::vector<Received> out;
    for (const auto& l : splitLines(readFile(dir_.file("received")))) {
      size_t sp = l.find(' ');
      out.push_back({l.substr(0, sp), sp == std::string::npos ? "" : l.substr(sp + 1)});
    }
    return out;
  }

  std::string xportSpec(const std::string& label) const {
    return "DEF:v=" + a_ + ":in:AVERAGE XPORT:v:" + label;
  }
  // The line the server writes for an export of xportSpec(label).
  std::string xportLine(const std::string& label) const {
    return "xport --start=1700000000 --end=1700004000 --json -- DEF:v=" + a_ +
           ":in:AVERAGE XPORT:v:" + label;
  }
  std::string xportTarget(const std::string& spec) const {
    return "/api/v1/xport?start=1700000000&end=1700004000&xport=" + percentEncode(spec);
  }

  // Waits until the fake has noted line (10 s at most).
  bool waitForReceived(const std::string& line) const {
    return testsupport::eventually(
        [&] {
          for (const auto& r : received()) {
            if (r.line == line) return true;
          }
          return false;
        },
        10s, 10ms);
  }

  std::string fake_;
};

TEST_F(PoolEndToEndTest, ReusedChildAnswersPwdBeforeEveryExport) {
  auto server = start(true);
  ASSERT_TRUE(server->started());
  for (const char* label : {"a", "b"}) {
    HttpResponse r = server->get(xportTarget(xportSpec(label)));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find(std::string("\"").append(label).append("\"")), std::string::npos)
        << r.body;
  }
  // Both on the warm-up child, each after its check.
  auto got = received();
  ASSERT_EQ(got.size(), 4u) << readFile(dir_.file("received"));
  const std::vector<std::string> want = {"pwd", xportLine("a"), "pwd", xportLine("b")};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].pid, got[0].pid) << i;
    EXPECT_EQ(got[i].line, want[i]) << i;
  }
}

TEST_F(PoolEndToEndTest, FailedPwdSendsEachExportToAFreshChild) {
  dir_.write("nopwd", "");
  auto server = start(true);
  ASSERT_TRUE(server->started());
  for (const char* label : {"a", "b"}) {
    HttpResponse r = server->get(xportTarget(xportSpec(label)));
    EXPECT_EQ(r.status, 200) << r.body;
  }
  // The warm-up child fails its check and the first export runs on a fresh
  // child unchecked; that one fails its check before the second export.
  auto got = received();
  ASSERT_EQ(got.size(), 4u) << readFile(dir_.file("received"));
  const std::vector<std::pair<size_t, std::string>> want = {
      {0, "pwd"}, {1, xportLine("a")}, {1, "pwd"}, {2, xportLine("b")}};
  std::vector<std::string> pids;
  for (size_t i = 0; i < got.size(); ++i) {
    if (want[i].first == pids.size()) pids.push_back(got[i].pid);
    EXPECT_EQ(got[i].pid, pids[want[i].first]) << i;
    EXPECT_EQ(got[i].line, want[i].second) << i;
  }
  ASSERT_EQ(pids.size(), 3u);
  EXPECT_NE(pids[0], pids[1]);
  EXPECT_NE(pids[1], pids[2]);
  EXPECT_NE(pids[0], pids[2]);
  EXPECT_TRUE(reaped(pids[0]) && reaped(pids[1]))
      << "the children that failed the check were reaped";
  EXPECT_FALSE(reaped(pids[2]));
}

TEST_F(PoolEndToEndTest, CommandThatEndsItsChildReachesExactlyOneChild) {
  auto server = start(true);
  ASSERT_TRUE(server->started());
  HttpResponse ended = server->get(xportTarget(xportSpec("EXIT")));
  EXPECT_EQ(ended.status, 400);
  EXPECT_EQ(ended.body, "unexpected end of command output");
  HttpResponse next = server->get(xportTarget(xportSpec("after")));
  EXPECT_EQ(next.status, 200) << next.body;

  // The ended child is found by the next check (its input is gone, so it
  // receives nothing more) and the next export runs on a fresh child.
  auto got = received();
  ASSERT_EQ(got.size(), 3u) << readFile(dir_.file("received"));
  EXPECT_EQ(got[0].line, "pwd");
  EXPECT_EQ(got[1].line, xportLine("EXIT"));
  EXPECT_EQ(got[1].pid, got[0].pid);
  EXPECT_EQ(got[2].line, xportLine("after"));
  EXPECT_NE(got[2].pid, got[1].pid);
  EXPECT_TRUE(reaped(got[1].pid));
}

// ---- exports waiting on the event loop ----

// What one export waits for holds up no other connection of the same event
// loop: while an export's child is held, a ping and a second export (on a
// fresh child, the first one being busy) are answered; the held export is
// answered once its child goes on.
TEST_F(PoolEndToEndTest, ExportWaitingForItsChildHoldsUpNoOtherRequest) {
  const std::string release = dir_.file("release");
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0) << std::strerror(errno);
  OneLoopServer server(dir_,
                       "rrdtool_timeout = \"1h\"\nrrdtool_command = \"exec " + fake_ + "\"\n");
  ASSERT_TRUE(server->started()) << server->startFailure();
  RawConnection held(server->port());
  ASSERT_TRUE(held.exchange(buildRequest("GET", xportTarget(xportSpec("HOLD"))), 0).sentAll);
  ASSERT_TRUE(waitForReceived(xportLine("HOLD")));

  HttpResponse ping = server->get("/api/v1/ping");
  EXPECT_EQ(ping.status, 200);
  HttpResponse other = server->get(xportTarget(xportSpec("other")));
  EXPECT_EQ(other.status, 200) << other.body;
  EXPECT_NE(other.body.find("\"other\""), std::string::npos) << other.body;

  dir_.write("release", "go\n");
  Exchange ex = held.read(1);
  ASSERT_EQ(ex.responses.size(), 1u) << ex.describe();
  EXPECT_EQ(ex.responses[0].status, 200) << ex.responses[0].body;
  EXPECT_NE(ex.responses[0].body.find("\"HOLD\""), std::string::npos) << ex.responses[0].body;
}

// The time limit ends an export while the loop waits for the child's
// answer, even though a process the child left behind keeps its output
// open; the next export runs on a fresh child and the killed one is reaped.
TEST_F(PoolEndToEndTest, TimeLimitEndsAnExportWhileTheLoopWaits) {
  OneLoopServer server(dir_,
                       "rrdtool_timeout = \"1s\"\nrrdtool_command = \"exec " + fake_ + "\"\n");
  ASSERT_TRUE(server->started()) << server->startFailure();
  HttpResponse hung = server->get(xportTarget(xportSpec("HANG")));
  EXPECT_EQ(hung.status, 400);
  EXPECT_EQ(hung.body, "unable to read rrdtool command output: read aborted: process killed");
  HttpResponse next = server->get(xportTarget(xportSpec("after")));
  EXPECT_EQ(next.status, 200) << next.body;

  auto got = received();
  ASSERT_EQ(got.size(), 3u) << readFile(dir_.file("received"));
  EXPECT_EQ(got[0].line, "pwd");
  EXPECT_EQ(got[1].line, xportLine("HANG"));
  EXPECT_EQ(got[2].line, xportLine("after"));
  EXPECT_NE(got[2].pid, got[1].pid);
  EXPECT_TRUE(reaped(got[1].pid));
}

// A child that ends right after its "pwd" answer fails that export only:
// the command finds the child gone (its write or its read fails) and the
// next export runs on a fresh child.
TEST_F(PoolEndToEndTest, ChildEndingAfterItsPwdFailsThatExportOnly) {
  auto server = start(true);
  ASSERT_TRUE(server->started());
  dir_.write("diepwd", "");
  HttpResponse failed = server->get(xportTarget(xportSpec("a")));
  EXPECT_EQ(failed.status, 400);
  EXPECT_TRUE(failed.body == "unexpected end of command output" ||
              failed.body == "write: Broken pipe")
      << failed.body;
  HttpResponse next = server->get(xportTarget(xportSpec("b")));
  EXPECT_EQ(next.status, 200) << next.body;

  auto got = received();
  ASSERT_GE(got.size(), 2u) << readFile(dir_.file("received"));
  EXPECT_EQ(got[0].line, "pwd");
  EXPECT_EQ(got.back().line, xportLine("b"));
  EXPECT_NE(got.back().pid, got[0].pid);
  EXPECT_TRUE(reaped(got[0].pid));
}

// A client that goes away while its export runs leaves the child to finish
// and go back to the pool: the next export runs on it after its check.
TEST_F(PoolEndToEndTest, ClientGoneMidExportLeavesItsChildInThePool) {
  const std::string release = dir_.file("release");
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0) << std::strerror(errno);
  auto server = start(true);
  ASSERT_TRUE(server->started());
  {
    RawConnection gone(server->port());
    ASSERT_TRUE(gone.exchange(buildRequest("GET", xportTarget(xportSpec("HOLD"))), 0).sentAll);
    ASSERT_TRUE(waitForReceived(xportLine("HOLD")));
  }
  dir_.write("release", "go\n");
  ASSERT_TRUE(server->waitForLogLine("path=/api/v1/xport status=200").has_value()) << server->log();
  HttpResponse next = server->get(xportTarget(xportSpec("next")));
  EXPECT_EQ(next.status, 200) << next.body;

  auto got = received();
  ASSERT_EQ(got.size(), 4u) << readFile(dir_.file("received"));
  const std::vector<std::string> want = {"pwd", xportLine("HOLD"), "pwd", xportLine("next")};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].pid, got[0].pid) << i;
    EXPECT_EQ(got[i].line, want[i]) << i;
  }
}

// A NUL byte in an export word is refused like a line feed: nothing of the
// command reaches the child, which answers the next export.
TEST_F(PoolEndToEndTest, NulInAnExportWordIsRefusedAndTheChildStaysUsable) {
  auto server = start(true);
  ASSERT_TRUE(server->started());
  const std::string word =
      "DEF:v=" + a_.substr(0, a_.size() - 4) + std::string(1, '\0') + "y.rrd:in:AVERAGE";
  HttpResponse refused = server->get(xportTarget(word + " XPORT:v:a"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "unable to quote \"DEF:v=" + a_.substr(0, a_.size() - 4) +
                              "\\x00y.rrd:in:AVERAGE\" for rrdtool remote control");
  HttpResponse next = server->get(xportTarget(xportSpec("b")));
  EXPECT_EQ(next.status, 200) << next.body;

  auto got = received();
  ASSERT_EQ(got.size(), 3u) << readFile(dir_.file("received"));
  const std::vector<std::string> want = {"pwd", "pwd", xportLine("b")};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].pid, got[0].pid) << i;
    EXPECT_EQ(got[i].line, want[i]) << i;
  }
}

// A listed path with a NUL byte fails its own info command only; the paths
// after it are listed (rrdtool would have joined the next path to it).
TEST_F(PoolEndToEndTest, NulInAListedPathFailsThatPathOnly) {
  const std::string list =
      dir_.write("list.sh",
                 "#!/bin/sh\nprintf '%s\\n' '" + a_ +
                     "'\nprintf 'x\\000y.rrd\\n'\nprintf '%s\\n' '" + b_ + "'\n",
                 0755);
  auto server = start(false, "list_rrds_command = \"" + list + "\"\n");
  ASSERT_TRUE(server->started());
  HttpResponse r = server->get("/api/v1/list_metrics");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "[\"" + a_ + ":in\",\"" + a_ + ":out\",\"" + b_ + ":in\",\"" + b_ + ":out\"]");
  EXPECT_TRUE(server
                  ->waitForLogLine("error running rrdtool info on \"x\\x00y.rrd\": unable to quote "
                                   "\"x\\x00y.rrd\" for rrdtool remote control")
                  .has_value())
      << server->log();
}

// A graph word with a NUL byte cannot reach rrdtool through the shell as it
// is; the request is answered with rrdtool's (here the shell's) error.
TEST_F(PoolEndToEndTest, NulInAGraphWordIsAnsweredWithAnError) {
  auto server = start(false);
  ASSERT_TRUE(server->started());
  const std::string target =
      "/api/v1/graph?start=1700000000&end=1700004000&graph=" +
      percentEncode("DEF:v=" + a_ + std::string(1, '\0') + "y:in:AVERAGE LINE1:v#ff0000");
  HttpResponse r = server->get(target);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_FALSE(r.body.empty());
  HttpResponse ping = server->get("/api/v1/ping");
  EXPECT_EQ(ping.status, 200);
}

}  // namespace
}  // namespace tarvex::e2e
