// For tests: ScopedConfig gives the process-wide Config the defaults
// (PopulateMissing of an empty record) while it lives, and puts back what
// Config held before when it is destroyed, so that what one test sets cannot
// reach the next. Used from the test's thread, while no request runs.
#pragma once

#include <utility>

#include "state/state.hpp"

namespace tarvex {

class ScopedConfig final {
 public:
  ScopedConfig() : saved_(std::exchange(Config, TarvexConfig{})) {
    populated_ = Config.PopulateMissing().has_value();
  }
  ~ScopedConfig() { Config = std::move(saved_); }
  ScopedConfig(const ScopedConfig&) = delete;
  ScopedConfig& operator=(const ScopedConfig&) = delete;

  // False when PopulateMissing failed (the defaults are in place anyway).
  bool populated() const { return populated_; }

 private:
  TarvexConfig saved_;
  bool populated_ = false;
};

}  // namespace tarvex
