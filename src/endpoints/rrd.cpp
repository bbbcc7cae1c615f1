/*
 * Carries settings from Config into two kinds of rrdtool run: a one-shot process per call, or a
 * command on a child borrowed from RRDToolPool. Pooled runs depend on StartRRDToolPool; until it
 * has set the pool, they return an error instead of dereferencing null.
 */
#include "endpoints/rrd.hpp"

#include <cstdint>
#include <limits>

#include "rrdtool/oneshot.hpp"
#include "state/state.hpp"

namespace tarvex::endpoints {

Task<Result<Body>> RunRRDToolCommand(Loop& loop, const std::vector<std::string>& args) {
  rrdtool::RunOptions opts;
  opts.RRDToolCommand = Config.RRDToolCommand;
  opts.Timeout = Config.RRDToolTimeout.duration();
  opts.Shell = Config.Shell;
  return rrdtool::RunOneShot(loop, std::move(opts), args);
}

Task<Result<Body>> RunRRDToolCommandOnPool(Loop& loop, const std::vector<std::string>& args,
                                           rrdtool::LineEnds* ends) {
  if (!RRDToolPool) co_return fail("rrdtool remote-control pool not started");
  co_return co_await RRDToolPool->Run(loop, args, ends);
}

Result<> StartRRDToolPool() {
  if (Config.RRDToolPoolAttritionDelay.ns < 0) {
    return fail("rrdtool_pool_attrition_delay must not be negative");
  }
  rrdtool::PoolOptions opts;
  opts.RemoteControlOptions.CommandTimeout = Config.RRDToolTimeout.duration();
  // The shell gets one command string, so RRDToolCommand may hold words of its own: "nice rrdtool"
  // runs as "nice rrdtool -", where the dash makes rrdtool read its commands from standard input.
  opts.RemoteControlOptions.LaunchCommand = {Config.Shell, "-c", Config.RRDToolCommand + " -"};
  // Remote-control children outlive rrdcached restarts (see IgnoreSigpipe);
  // one-shot runs and listing commands keep the default SIGPIPE.
  opts.RemoteControlOptions.IgnoreSigpipe = true;
  // The size is clamped before the cast, since a value such as 2^63 would turn negative as
  // int64_t.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  opts.MaxSize =
      static_cast<int64_t>(Config.RRDToolPoolMaxSize > kMax ? kMax : Config.RRDToolPoolMaxSize);
  opts.AttritionDelay = Config.RRDToolPoolAttritionDelay.duration();
  // The pool lives as long as the process.
  auto pool = rrdtool::NewPool(std::move(opts));
  if (!pool) return std::unexpected(pool.error());
  RRDToolPool = std::move(*pool);
  auto rc = RRDToolPool->Get();
  if (!rc) return std::unexpected(rc.error());
  RRDToolPool->Recycle(std::move(*rc));
  return {};
}

}  // namespace tarvex::endpoints
