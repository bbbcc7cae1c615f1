// Turning rrdtool `info` output into metric texts "path:ds" for the listing
// endpoint. A collector belongs to one request and one thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "endpoints/glob.hpp"

namespace tarvex::endpoints {

class MetricCollector final {
 public:
  // glob (borrowed, may be null): only metrics it matches are kept.
  explicit MetricCollector(const Glob* glob) : glob_(glob) { metrics_.reserve(64); }

  // The file whose info lines follow; forgets the last metric seen.
  void startFile(std::string path);

  // One info output line: a line "ds[<name>]..." of more than 4 bytes gives
  // the metric path:name, once for a run of lines naming the same source.
  void onInfoLine(std::string_view line);

  const std::vector<std::string>& metrics() const { return metrics_; }

 private:
  const Glob* glob_;
  std::string path_;
  std::string last_;  // the last metric of the current file, "" when none
  std::string scratch_;
  std::vector<std::string> metrics_;
};

}  // namespace tarvex::endpoints
