#include "endpoints/list_metrics.hpp"

#include <fcntl.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <optional>

#include "core/answers.hpp"
#include "core/config.hpp"
#include "core/log.hpp"
#include "core/quote.hpp"
#include "core/timer.hpp"
#include "endpoints/glob.hpp"
#include "endpoints/json.hpp"
#include "endpoints/metrics.hpp"
#include "endpoints/rrd.hpp"
#include "endpoints/visitors.hpp"
#include "process/line_reader.hpp"
#include "process/process.hpp"

namespace tarvex::endpoints {
namespace {

// What the listing's time limit reaches. The limit fires on the timer thread:
// it kills the listing command, wakes the read loop, and kills the
// remote-control child so that a running info command ends too; the request
// then fails. Fields are set up by the request thread before they are
// published through the atomics or under the lock.
struct ListingLimit {
  std::unique_ptr<process::Wake> wake;  // raised at expiry; set before arming
  std::atomic<bool> expired{false};
  process::Child child;                 // published by childStarted
  std::atomic<bool> childStarted{false};
  std::mutex rcMu;                      // guards rc
  rrdtool::RemoteControl* rc = nullptr;  // the child held by this request

  void expire() {  // timer thread; only signals and wakes
    expired.store(true);
    wake->raise();
    if (childStarted.load()) (void)child.signal(SIGKILL);
    std::lock_guard lock(rcMu);
    if (rc) (void)rc->Kill();
  }
};

// The resources of one listing, released on every way out in the reverse
// order of acquisition: SIGTERM to the listing command and wait for it, close
// the pipe's write end, then its read end, give the remote-control child
// back, disarm the time limit.
struct Listing {
  ListingLimit limit;
  OneShotTimer timer;
  std::unique_ptr<rrdtool::RemoteControl> rc;
  Fd readEnd, writeEnd;
  bool waited = false;

  ~Listing() {
    if (limit.childStarted.load() && !waited) {
      (void)limit.child.signal(SIGTERM);
      (void)limit.child.wait();
    }
    writeEnd.reset();
    readEnd.reset();
    if (rc) {
      {
        std::lock_guard lock(limit.rcMu);
        limit.rc = nullptr;
      }
      rc->OnStdout = nullptr;  // it refers to this request's collector
      RRDToolPool->Recycle(std::move(rc));
    }
    timer.cancel();
  }
};

}  // namespace

Result<std::optional<std::string>> visitListingParams(const Params& params) {
  std::optional<std::string> glob;
  auto err = visitParams(params, [&](const std::string& name, const std::string& value) -> Result<> {
    if (name != "glob") return unknownParam(name);
    glob = value;
    return {};
  });
  if (err) return std::unexpected(std::move(*err));
  return glob;
}

void listMetricsHandler(const Request&, Response& resp, const Params& params) {
  // Disabled: nothing else is looked at.
  if (Config.ListRRDsCommand.empty()) {
    resp.status = 501;
    resp.body += "listing not enabled";
    return;
  }

  // The time limit runs from here.
  Listing run;
  auto wake = process::Wake::create();
  if (!wake) return serverError(resp, wake.error().wrap("listing failed"));
  run.limit.wake = std::move(*wake);
  run.timer = OneShotTimer(TimerService::instance(), Config.ListRRDsTimeout.duration(),
                           [limit = &run.limit] { limit->expire(); });

  // One remote-control child for the whole request.
  if (!RRDToolPool) {
    return serverError(resp, Error{"unable to get rrdtool remote control: rrdtool remote-control pool not started"});
  }
  auto rc = RRDToolPool->Get();
  if (!rc) return serverError(resp, rc.error().wrap("unable to get rrdtool remote control"));
  run.rc = std::move(*rc);
  {
    std::lock_guard lock(run.limit.rcMu);
    run.limit.rc = run.rc.get();
  }
  if (run.limit.expired.load()) (void)run.rc->Kill();

  // The parameters only now, so a failing pool is reported before a bad
  // parameter; the glob is compiled with "/" as its separator.
  auto glob = visitListingParams(params);
  if (!glob) return requestError(resp, glob.error());
  std::optional<Glob> matcher;
  if (*glob) {
    auto g = Glob::Compile(**glob, '/');
    if (!g) return requestError(resp, g.error().wrap("unable to compile glob"));
    matcher.emplace(std::move(*g));
  }

  // The listing command through the shell, its output into a pipe whose
  // write end only the command keeps, its input and errors on /dev/null.
  auto pipe = process::makePipe();
  if (!pipe) return serverError(resp, pipe.error().wrap("listing failed"));
  run.readEnd = std::move(pipe->first);
  run.writeEnd = std::move(pipe->second);
  auto nullIn = process::openNullDevice(O_RDONLY);
  if (!nullIn) return serverError(resp, nullIn.error().wrap("unable to start listing command"));
  auto nullOut = process::openNullDevice(O_WRONLY);
  if (!nullOut) return serverError(resp, nullOut.error().wrap("unable to start listing command"));
  process::SpawnSpec spec;
  spec.argv = {Config.Shell, "-c", Config.ListRRDsCommand};
  spec.stdinFd = nullIn->get();
  spec.stdoutFd = run.writeEnd.get();
  spec.stderrFd = nullOut->get();
  auto child = process::spawnProcess(spec);
  if (!child) return serverError(resp, child.error().wrap("unable to start listing command"));
  run.limit.child = std::move(*child);
  run.limit.childStarted.store(true);
  if (run.limit.expired.load()) (void)run.limit.child.signal(SIGKILL);
  run.writeEnd.reset();

  // Each listed path is looked up with info as soon as its line has
  // arrived; a file info cannot read is logged and skipped.
  MetricCollector collector(matcher ? &*matcher : nullptr);
  run.rc->OnStdout = [&collector](std::string_view line) { collector.onInfoLine(line); };
  process::LineReader reader(run.readEnd.get(), run.limit.wake.get());
  std::vector<std::string> infoArgs{"info", ""};
  for (;;) {
    auto line = reader.next();
    if (!line) {
      if (run.limit.expired.load()) break;  // reported below as a failed listing
      return serverError(resp, line.error().wrap("unable to reading listing command output"));
    }
    if (!*line) break;
    infoArgs[1].assign(**line);
    collector.startFile(infoArgs[1]);
    if (auto r = run.rc->RunCommand(infoArgs); !r) {
      logf("error running rrdtool info on {}: {}", quoteQ(infoArgs[1]),
           Untrusted{r.error().message});
    }
  }

  // The command must have exited successfully, and within the time limit.
  auto status = run.limit.child.wait();
  run.waited = true;
  if (!status) return serverError(resp, status.error().wrap("listing command failed"));
  if (!status->success()) return serverError(resp, Error{"listing command failed: " + status->text()});
  if (run.limit.expired.load()) {
    return serverError(resp, Error{"listing command failed: list_rrds_timeout of " +
                                   Config.ListRRDsTimeout.String() + " exceeded"});
  }

  // The metrics kept, as a JSON array.
  resp.body += JSONStringArray(collector.metrics());
  resp.contentType = "application/json; charset=utf8";
}

}  // namespace tarvex::endpoints
