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
#include "process/line_command.hpp"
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

void listMetricsHandler(const Request&, Response& resp, const Params& params) {
  // Disabled: nothing else is looked at.
  if (Config.ListRRDsCommand.empty()) {
    resp.status = 501;
    resp.body += "listing not enabled";
    return;
  }

  // The time limit runs from here. The remote-control child below is given
  // back by the runner's clean-up, so it is declared first.
  std::unique_ptr<rrdtool::RemoteControl> held;
  auto armed = process::LineCommand::Arm(Config.ListRRDsTimeout.duration());
  if (!armed) return serverError(resp, armed.error().wrap("listing failed"));
  process::LineCommand& run = **armed;

  // One remote-control child for the whole request, killed when the limit
  // passes (so that a running info command ends too) and given back after
  // the listing command's pipe is closed.
  if (!RRDToolPool) {
    return serverError(
        resp,
        Error{"unable to get rrdtool remote control: rrdtool remote-control pool not started"});
  }
  auto got = RRDToolPool->Get();
  if (!got) return serverError(resp, got.error().wrap("unable to get rrdtool remote control"));
  held = std::move(*got);
  rrdtool::RemoteControl* rc = held.get();
  run.Hold([rc] { (void)rc->Kill(); },
           [&held] {
             held->OnStdout = nullptr;  // it refers to this request's collector
             RRDToolPool->Recycle(std::move(held));
           });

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
  if (auto p = run.OpenPipe(); !p) return serverError(resp, p.error().wrap("listing failed"));
  if (auto st = run.Start(Config.Shell, Config.ListRRDsCommand); !st) {
    return serverError(resp, st.error().wrap("unable to start listing command"));
  }

  // Each listed path is looked up with info as soon as its line has
  // arrived; a file info cannot read is logged and skipped.
  MetricCollector collector(matcher ? &*matcher : nullptr);
  rc->OnStdout = [&collector](std::string_view line) { collector.onInfoLine(line); };
  std::vector<std::string> infoArgs{"info", ""};
  for (;;) {
    auto line = run.NextLine();
    if (!line) {
      if (run.Expired()) break;  // reported below as a failed listing
      return serverError(resp, line.error().wrap("unable to reading listing command output"));
    }
    if (!*line) break;
    infoArgs[1].assign(**line);
    collector.startFile(infoArgs[1]);
    if (auto r = rc->RunCommand(infoArgs); !r) {
      logf("error running rrdtool info on {}: {}", quoteQ(infoArgs[1]),
           Untrusted{r.error().message});
    }
  }

  // The command must have exited successfully, and within the time limit.
  auto status = run.Finish();
  if (!status) return serverError(resp, status.error().wrap("listing command failed"));
  if (!status->success())
    return serverError(resp, Error{"listing command failed: " + status->text()});
  if (run.Expired()) {
    return serverError(resp, Error{"listing command failed: list_rrds_timeout of " +
                                   Config.ListRRDsTimeout.String() + " exceeded"});
  }

  // The metrics kept, as a JSON array.
  resp.body += JSONStringArray(collector.metrics());
  resp.contentType = "application/json; charset=utf8";
}

}  // namespace tarvex::endpoints
