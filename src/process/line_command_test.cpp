#include "process/line_command.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "process/test_util.hpp"

namespace tarvex::process {
namespace {

using namespace std::chrono_literals;
using testing::childPids;
using testing::countOpenFds;

struct Output {
  std::vector<std::string> lines;
  std::string end;  // "" at the end of output, else the read error
};

Output readAll(LineCommand& c) {
  Output r;
  for (;;) {
    auto l = c.NextLine();
    if (!l) {
      r.end = l.error().message;
      return r;
    }
    if (!*l) return r;
    r.lines.emplace_back(**l);
  }
}

TEST(LineCommand, ReadsLinesAndFinishesWithTheExitStatus) {
  auto c = LineCommand::Arm(60s);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->OpenPipe());
  ASSERT_TRUE((*c)->Start("sh", "printf 'a\\nb\\r\\n\\nlast'; exit 3"));
  Output r = readAll(**c);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"a", "b", "", "last"}));
  EXPECT_EQ(r.end, "");
  auto st = (*c)->Finish();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->text(), "exit status 3");
  EXPECT_FALSE((*c)->Expired());
}

TEST(LineCommand, ExpiryKillsTheCommandWakesTheReaderAndKillsTheHeld) {
  auto c = LineCommand::Arm(300ms);
  ASSERT_TRUE(c);
  std::atomic<int> kills{0};
  (*c)->Hold([&] { ++kills; }, [] {});
  ASSERT_TRUE((*c)->OpenPipe());
  // The wake is raised before the kill, so the reader reports the expiry,
  // not the end of output.
  ASSERT_TRUE((*c)->Start("/bin/sh", "echo x; exec sleep 600"));
  Output r = readAll(**c);
  EXPECT_EQ(r.lines, std::vector<std::string>{"x"});
  EXPECT_EQ(r.end, kReadAborted);
  EXPECT_TRUE((*c)->Expired());
  // The expiry raises the wake first; the held resource's kill follows.
  EXPECT_TRUE(testing::eventually([&] { return kills.load() == 1; }));
  auto st = (*c)->Finish();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->text(), "signal: killed");
  // A resource held after the expiry is killed at once.
  std::atomic<int> late{0};
  auto d = LineCommand::Arm(0s);
  ASSERT_TRUE(d);
  ASSERT_TRUE(testing::eventually([&] { return (*d)->Expired(); }));
  (*d)->Hold([&] { ++late; }, [] {});
  EXPECT_EQ(late.load(), 1);
}

TEST(LineCommand, CleanUpTerminatesWaitsClosesThenReleases) {
  const size_t fds = countOpenFds();
  std::vector<std::string> seen;
  {
    auto c = LineCommand::Arm(60s);
    ASSERT_TRUE(c);
    (*c)->Hold([&] { seen.push_back("kill"); },
               [&] {
                 seen.push_back("release: children " + std::to_string(childPids().size()) +
                                ", descriptors " + std::to_string(countOpenFds() - fds));
               });
    ASSERT_TRUE((*c)->OpenPipe());
    ASSERT_TRUE((*c)->Start("/bin/sh", "echo started; exec sleep 600"));
    auto l = (*c)->NextLine();
    ASSERT_TRUE(l && *l);
    // Left without Finish(): SIGTERM ends the command, it is reaped, and
    // the pipe is closed before the held resource is released.
  }
  // The wake-up event and the reaped child's pidfd are the runner's own
  // and go with it.
  EXPECT_EQ(seen, std::vector<std::string>{"release: children 0, descriptors 2"});
  EXPECT_EQ(countOpenFds(), fds);
}

}  // namespace
}  // namespace tarvex::process
