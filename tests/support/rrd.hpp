// Real rrd files for tests, made with the real rrdtool at fixed times, so
// that what rrdtool later reads from them is known exactly. Failures of
// rrdtool fail the current test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvex::testsupport {

// rrdtool create PATH --start START --step STEP, one
// DS:<name>:GAUGE:<2 * STEP>:U:U per data source, RRA:AVERAGE:0.5:1:ROWS.
struct RrdLayout {
  std::int64_t start = 1700000000;
  std::int64_t step = 300;
  std::vector<std::string> dataSources = {"in", "out"};
  int rows = 288;
};

// For i = 1..count the update "T:v1:v2..." with T = start + i * step and
// vk = i * factors[k], one factor per data source.
std::vector<std::string> rrdUpdates(const RrdLayout& layout, int count,
                                    const std::vector<int>& factors);

// Creates the file and applies the updates (none when empty); false when
// rrdtool fails.
bool makeRrd(const std::string& path, const RrdLayout& layout,
             const std::vector<std::string>& updates);

// Runs rrdtool (looked up along PATH) with these arguments; false when it
// fails.
bool runRrdtool(const std::vector<std::string>& args);

}  // namespace tarvex::testsupport
