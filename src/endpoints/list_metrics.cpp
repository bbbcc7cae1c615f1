#include "endpoints/list_metrics.hpp"

#include <fcntl.h>
#include <signal.h>

#include <memory>
#include <optional>

#include "core/answers.hpp"
#include "core/log.hpp"
#include "core/os.hpp"
#include "core/quote.hpp"
#include "endpoints/glob.hpp"
#include "endpoints/json.hpp"
#include "endpoints/metrics.hpp"
#include "endpoints/rrd.hpp"
#include "endpoints/visitors.hpp"
#include "process/line_reader.hpp"
#include "process/process.hpp"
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
  Fd readEnd, writeEnd;
  std::optional<process::Child> command;
  bool waited = false;
  std::unique_ptr<Watch> output;  // of readEnd

  // The time limit passed (on the loop): the command is killed, and so is
  // the child's info command under way, and the read of the output ends.
  void expire() {
    expired = true;
    if (command && !waited) (void)command->signal(SIGKILL);
    if (rc) rc->Interrupt();
    if (output) output->cancel();
  }
};

// Waits on the loop until the listing command has exited, and reaps it.
Task<Result<process::ExitStatus>> waitFor(Listing& l) {
  if (auto exited = l.loop.watch(l.command->pidfd())) co_await (*exited)->readable();
  l.waited = true;
  co_return l.command->wait();
}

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
  auto pipe = process::makePipe();
  if (!pipe) co_return serverError(resp, pipe.error().wrap("listing failed"));
  l.readEnd = std::move(pipe->first);
  l.writeEnd = std::move(pipe->second);
  auto nullIn = process::openNullDevice(O_RDONLY);
  auto nullOut = process::openNullDevice(O_WRONLY);
  Result<process::Child> started = fail("");
  if (!nullIn) {
    started = std::unexpected(nullIn.error());
  } else if (!nullOut) {
    started = std::unexpected(nullOut.error());
  } else {
    process::SpawnOptions spec{{Config.Shell, "-c", Config.ListRRDsCommand},
                               nullIn->get(),
                               l.writeEnd.get(),
                               nullOut->get()};
    // posix_spawn returns once the shell has been executed: a worker's wait.
    co_await l.loop.offload([&] { started = process::spawnProcess(spec); });
  }
  if (!started)
    co_return serverError(resp, started.error().wrap("unable to start listing command"));
  l.command.emplace(std::move(*started));
  if (l.expired) (void)l.command->signal(SIGKILL);
  l.writeEnd.reset();
  if (auto nb = process::setNonBlocking(l.readEnd.get(), true); !nb) {
    co_return serverError(resp, nb.error().wrap("unable to reading listing command output"));
  }
  auto output = l.loop.watch(l.readEnd.get());
  if (!output) {
    co_return serverError(resp, output.error().wrap("unable to reading listing command output"));
  }
  l.output = std::move(*output);

  // Each listed path is looked up with info as soon as its line has
  // arrived; a file info cannot read is logged and skipped.
  process::LineReader reader;
  MetricCollector collector(matcher ? &*matcher : nullptr);
  l.rc->OnStdout = [&collector](std::string_view line) { collector.onInfoLine(line); };
  std::vector<std::string> infoArgs{"info", ""};
  while (!l.expired) {  // past the limit the listing is reported as failed below
    auto line = reader.held();
    if (line && !*line && reader.needsBytes()) {
      reader.received(co_await l.output->readSome(reader.space()));
      continue;
    }
    if (!line) {
      if (l.expired) break;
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
  auto status = co_await waitFor(l);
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

// Releases what list() set up, on every way out: SIGTERM to the command and
// a wait for it (unless it was waited for), the pipe's write end, its read
// end, the remote-control child (given back), and last the time limit.
Task<> release(Listing& l) {
  if (l.command && !l.waited) {
    (void)l.command->signal(SIGTERM);
    (void)co_await waitFor(l);
  }
  l.output.reset();
  l.writeEnd.reset();
  l.readEnd.reset();
  if (l.rc) {
    l.rc->OnStdout = nullptr;  // it refers to the request's collector
    co_await RRDToolPool->GiveBack(l.loop, std::move(l.rc));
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
