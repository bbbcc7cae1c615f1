/*
 * Builds update strings and hands them to the rrdtool program. File creation and updates both pass
 * through one runner, which turns a failed start or a non-zero exit into a test failure and a
 * false result.
 */
#include "support/rrd.hpp"

#include <gtest/gtest.h>

#include "support/programs.hpp"

namespace tarvex::testsupport {

std::vector<std::string> rrdUpdates(const RrdLayout& layout, int count,
                                    const std::vector<int>& factors) {
  std::vector<std::string> updates;
  for (int i = 1; i <= count; ++i) {
    // Counting from 1 keeps the first update later than the start time. With the default layout
    // and factors {1, 10}, i = 2 gives "1700000600:2:20".
    std::string u = std::to_string(layout.start + i * layout.step);
    for (int f : factors) u += ":" + std::to_string(i * f);
    updates.push_back(std::move(u));
  }
  return updates;
}

bool runRrdtool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"rrdtool"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o;
  o.searchPath = true;
  RunResult r = runProgram(argv, o);
  if (!r.startError.empty() || r.exitStatus != 0) {
    ADD_FAILURE() << "rrdtool failed: " << r.describe();
    return false;
  }
  return true;
}

bool makeRrd(const std::string& path, const RrdLayout& layout,
             const std::vector<std::string>& updates) {
  std::vector<std::string> create{"create",  path,
                                  "--start", std::to_string(layout.start),
                                  "--step",  std::to_string(layout.step)};
  for (const auto& ds : layout.dataSources) {
    // The heartbeat is two steps, 600 s by default.
    create.push_back("DS:" + ds + ":GAUGE:" + std::to_string(2 * layout.step) + ":U:U");
  }
  // One step per row, so the default 288 rows of 300 s cover 86400 s, one day.
  create.push_back("RRA:AVERAGE:0.5:1:" + std::to_string(layout.rows));
  if (!runRrdtool(create)) return false;
  if (updates.empty()) return true;
  std::vector<std::string> update{"update", path};
  update.insert(update.end(), updates.begin(), updates.end());
  return runRrdtool(update);
}

}  // namespace tarvex::testsupport
