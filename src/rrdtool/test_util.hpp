// Helpers of the rrdtool tests: a pool that must be made, and a child's
// start, one command on a held child and the pooled call run on a PollLoop
// of the calling thread, which they block.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/poll_loop.hpp"
#include "rrdtool/oneshot.hpp"
#include "rrdtool/pool.hpp"
#include "rrdtool/remote_control.hpp"

namespace tarvex::rrdtool::testing {

inline std::unique_ptr<RemoteControlPool> makePool(PoolOptions o) {
  auto pool = NewPool(std::move(o));
  if (!pool) {
    ADD_FAILURE() << pool.error().message;
    std::abort();
  }
  return std::move(*pool);
}

inline Result<Body> runOnPool(RemoteControlPool& pool, const std::vector<std::string>& args) {
  PollLoop here;
  return here.run(pool.Run(here, args));
}

// One command on a child that is attached to nothing; its output lines go
// to its OnStdout.
inline Result<> runCommand(RemoteControl& rc, const std::vector<std::string>& args) {
  PollLoop here;
  if (auto a = rc.Attach(here); !a) return a;
  Result<> r = here.run(rc.Command(args, nullptr));
  rc.Park();
  return r;
}

// A one-shot run on a loop of the calling thread.
inline Result<Body> runOneShot(const RunOptions& opts, const std::vector<std::string>& args) {
  PollLoop here;
  return here.run(RunOneShot(here, opts, args));
}

// A child started on a loop of the calling thread and attached to nothing.
inline Result<std::unique_ptr<RemoteControl>> startRemoteControl(const RemoteControlOptions& o) {
  PollLoop here;
  auto rc = here.run(StartRemoteControl(here, o));
  if (rc) (*rc)->Park();
  return rc;
}

}  // namespace tarvex::rrdtool::testing
