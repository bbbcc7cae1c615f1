#include "endpoints/list_metrics.hpp"

#include <memory>
#include <optional>

#include "core/answers.hpp"
#include "core/log.hpp"
#include "core/quote.hpp"
#include "endpoints/glob.hpp"
#include "endpoints/json.hpp"
#include "endpoints/metrics.hpp"
#include "endpoints/rrd.hpp"
#include "endpoints/visitors.hpp"
#include "process/child_run.hpp"
#include "state/state.hpp"

namespace tarvex::endpoints {

Result<std::optional<std::string>> visitListingParams(const Params& params) {
  std::optional<std::string> glob;
  auto err =
      visitParams(params, [&](const std::string& name, const std::string& value) -> Result<> {
        if (name != "glob") return unknownParam(name);
        glob = value;
        return {};
      });
  if (err) return std::unexpected(std::move(*err));
  return glob;
}

namespace {

// What one listing holds: set up in this order, released by release() in
// the reverse one, each only if it was set up.
struct Listing {
  explicit Listing(Loop& l) : loop(l) {}
  Loop& loop;
  std::unique_ptr<Deadline> limit;
  bool expired = false;
  std::unique_ptr<rrdtool::RemoteControl> rc;
  std::optional<process::ChildRun> command;  // its pipe, then its child

  // The time limit passed (on the loop): the command is killed and its
  // output no longer read, and the child's info command under way ends.
  void expire() {
    expired = true;
    if (command) command->interrupt();
    if (rc) rc->Interrupt();
  }
};

// What the shell's exit status says to an operator, after the status.
std::string exitText(const process::ExitStatus& st) {
  std::string t = st.text();
  if (st.code == CLD_EXITED && st.status == 127) {
    t += " (the shell found no such command: check list_rrds_command and the PATH)";
  } else if (st.code == CLD_EXITED && st.status == 126) {
    t += " (the shell found the command but could not run it: check its permissions)";
  }
  return t;
}

Task<> list(Listing& l, Response& resp, const Params& params) {
  // One remote-control child for the whole request, killed when the limit
  // passes (so that a running info command ends too).
  if (!RRDToolPool) {
    co_return serverError(
        resp,
        Error{"unable to get rrdtool remote control: rrdtool remote-control pool not started"});
  }
  auto got = co_await RRDToolPool->Get(l.loop);
  if (!got) co_return serverError(resp, got.error().wrap("unable to get rrdtool remote control"));
  l.rc = std::move(*got);
  if (l.expired) l.rc->Interrupt();

  // The parameters only now, so a failing pool is reported before a bad
  // parameter; the glob is compiled with "/" as its separator.
  auto glob = visitListingParams(params);
  if (!glob) co_return requestError(resp, glob.error());
  std::optional<Glob> matcher;
  if (*glob) {
    auto g = Glob::Compile(**glob, '/');
    if (!g) co_return requestError(resp, g.error().wrap("unable to compile glob"));
    matcher.emplace(std::move(*g));
  }

  // The listing command through the shell, its output into a pipe whose
  // write end only the command keeps, its input and errors on /dev/null.
  l.command.emplace(l.loop, process::Launch{.Argv = {Config.Shell, "-c", Config.ListRRDsCommand},
                                            .ReadOutput = true,
                                            .KeepErrors = false});
  if (auto p = l.command->open(); !p) co_return serverError(resp, p.error().wrap("listing failed"));
  if (l.expired) l.command->interrupt();  // killed as soon as it has started
  if (auto s = co_await l.command->start(); !s) {
    co_return serverError(resp, s.error().wrap("unable to start listing command"));
  }

  // Each listed path is looked up with info as soon as its line has
  // arrived; a file info cannot read is logged and skipped.
  MetricCollector collector(matcher ? &*matcher : nullptr);
  l.rc->OnStdout = [&collector](std::string_view line) { collector.onInfoLine(line); };
  std::vector<std::string> infoArgs{"info", ""};
  for (;;) {
    auto line = co_await l.command->line();
    if (!line) {
      if (l.expired) break;  // past the limit the listing is reported as failed below
      co_return serverError(resp, line.error().wrap("unable to reading listing command output"));
    }
    if (!*line) break;
    infoArgs[1].assign(**line);
    collector.startFile(infoArgs[1]);
    if (auto r = co_await l.rc->Command(infoArgs, nullptr); !r) {
      logf("error running rrdtool info on {}: {}", quoteQ(infoArgs[1]),
           Untrusted{r.error().message});
    }
  }

  // The command must have exited successfully, and within the time limit.
  auto status = co_await l.command->finish();
  if (!status) co_return serverError(resp, status.error().wrap("listing command failed"));
  if (!status->success()) {
    co_return serverError(resp, Error{"listing command failed: " + exitText(*status)});
  }
  if (l.expired) {
    co_return serverError(resp, Error{"listing command failed: list_rrds_timeout of " +
                                      Config.ListRRDsTimeout.String() + " exceeded"});
  }

  // The metrics kept, as a JSON array.
  resp.body += JSONStringArray(collector.metrics());
  resp.contentType = "application/json; charset=utf8";
}

// Releases what list() set up, on every way out: the command asked to end
// (SIGTERM) and waited for, unless it was, then the pipe's write end (if
// still open) and its read end, the remote-control child (given back), and
// last the time limit.
Task<> release(Listing& l) {
  if (l.command) {
    (void)co_await l.command->stop();
    l.command.reset();
  }
  if (l.rc) {
    l.rc->OnStdout = nullptr;  // it refers to the request's collector
    RRDToolPool->Recycle(std::move(l.rc));
  }
  l.limit.reset();
}

}  // namespace

Task<> listMetricsHandler(const Request&, Response& resp, const Params& params, Loop& loop) {
  // Disabled: nothing else is looked at.
  if (Config.ListRRDsCommand.empty()) {
    resp.status = 501;
    resp.body += "listing not enabled";
    co_return;
  }
  // The time limit runs from here.
  Listing l(loop);
  l.limit = loop.deadline([&l] { l.expire(); });
  l.limit->after(Config.ListRRDsTimeout.duration());
  co_await list(l, resp, params);
  co_await release(l);
}

}  // namespace tarvex::endpoints
