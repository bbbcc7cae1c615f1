/*
 * Joins the current file's path with source names cut from info lines, so startFile must come
 * before a file's lines.
 */
#include "endpoints/metrics.hpp"

namespace tarvex::endpoints {

void MetricCollector::startFile(std::string path) {
  path_ = std::move(path);
  last_.clear();
}

void MetricCollector::onInfoLine(std::string_view line) {
  if (line.size() <= 4 || !line.starts_with("ds[")) return;
  size_t close = line.find(']');
  if (close == std::string_view::npos) return;
  scratch_.assign(path_);
  scratch_ += ':';
  scratch_.append(line.substr(3, close - 3));
  if (scratch_ == last_) return;
  // Recorded before the glob test, so a rejected source is matched once per run of lines.
  last_ = scratch_;
  if (glob_ && !glob_->Match(scratch_)) return;
  metrics_.push_back(scratch_);
}

}  // namespace tarvex::endpoints
