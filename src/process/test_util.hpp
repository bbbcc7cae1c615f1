// Helpers shared by the process and rrdtool tests: temporary directories, fake programs
// written at run time, real rrd files made with the real rrdtool at fixed
// times, and counts of this process's descriptors and children, over the
// test-support library.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "process/process.hpp"
#include "support/files.hpp"
#include "support/proc.hpp"
#include "support/rrd.hpp"

namespace tarvex::process::testing {

// The server ignores SIGPIPE; so do the tests (before any test runs).
inline const bool kSigpipeIgnored = (ignoreSigpipe(), true);

using testsupport::readFile;
using testsupport::TempDir;

// Writes an executable /bin/sh script and returns its path.
inline std::string writeScript(const TempDir& dir, const std::string& name,
                               const std::string& body) {
  return dir.write(name, "#!/bin/sh\n" + body, 0755);
}

// An rrd file with one data source "in", step 60 s, updated at fixed times
// 1700000060..1700000600 with the values 1..10.
inline std::string makeRrd(const TempDir& dir, const std::string& name = "test.rrd") {
  const testsupport::RrdLayout layout{.step = 60, .dataSources = {"in"}, .rows = 100};
  std::string p = dir.file(name);
  EXPECT_TRUE(testsupport::makeRrd(p, layout, testsupport::rrdUpdates(layout, 10, {1})));
  return p;
}

// Open descriptors of this process (less the one that reading them takes).
inline size_t countOpenFds() { return testsupport::fdCount(::getpid()) - 1; }

// Processes whose parent is this process, zombies included.
inline std::vector<pid_t> childPids() {
  std::vector<pid_t> pids;
  for (const auto& c : testsupport::childrenOf(::getpid())) pids.push_back(c.pid);
  return pids;
}

// Waits (bounded) until pred holds; returns its last value.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return testsupport::eventually(pred, limit, std::chrono::milliseconds(5));
}

}  // namespace tarvex::process::testing
