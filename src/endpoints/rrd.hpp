// The server's rrdtool entry points over the process-wide state
// (state/state.hpp): the one-shot run, the pooled run on RRDToolPool and the
// pool's creation at start-up. RRDToolPool is set once by StartRRDToolPool
// before serving starts and only read afterwards; the pool itself is
// thread-safe, and both runs may be called from any loop.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/body.hpp"
#include "core/error.hpp"
#include "core/loop.hpp"
#include "core/task.hpp"
#include "rrdtool/pool.hpp"

namespace tarvex::endpoints {

// Runs rrdtool once through Config.Shell with Config.RRDToolCommand and the
// shell-quoted args, under Config.RRDToolTimeout, waiting on loop. The whole
// standard output, or the error text of the run (rrdtool's own standard
// error as a rule).
Task<Result<Body>> RunRRDToolCommand(Loop& loop, const std::vector<std::string>& args);

// Runs one command on a child of RRDToolPool, waiting on loop, and returns
// its output lines joined without separators (with ends, also where they
// ended: see rrdtool::LineEnds); the child goes back to the pool on every
// way out. Errors: the pool's, the quoting refusal, rrdtool's
// "ERROR: ..." line, or the child's read failure.
Task<Result<Body>> RunRRDToolCommandOnPool(Loop& loop, const std::vector<std::string>& args,
                                           rrdtool::LineEnds* ends = nullptr);

// Creates RRDToolPool from Config (children run Shell -c "<RRDToolCommand> -",
// command limit RRDToolTimeout, RRDToolPoolMaxSize idle children at most,
// attrition every RRDToolPoolAttritionDelay) and warms it: one child is
// started and put back as the only idle one. On error the caller ends the
// process with "unable to spawn rrdtool remote control: %s"; RRDToolPool is
// then left set but holds no child. A negative attrition delay is refused
// before anything is created.
Result<> StartRRDToolPool();

}  // namespace tarvex::endpoints
