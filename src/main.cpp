// tarvex: an HTTP API server for rrdtool. This file only wires the start-up
// steps together, in their order; each step lives in its own component.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "auth/passwords.hpp"
#include "core/config.hpp"
#include "core/log.hpp"
#include "core/options.hpp"
#include "core/os.hpp"
#include "endpoints/rrd.hpp"
#include "http/server.hpp"
#include "process/process.hpp"
#include "querysign/querysign.hpp"
#include "server/pipeline.hpp"
#include "state/state.hpp"

namespace {

// Output that cannot be written has nowhere else to go.
void writeOut(int fd, std::string_view text) { (void)tarvex::writeAll(fd, text); }

}  // namespace

int main(int argc, char** argv) {
  using namespace tarvex;

  // Command-line errors and -h end here, with the usage listing.
  auto parsed = ParseCommandLine(std::vector<std::string>(argv, argv + argc));
  if (!parsed.options) {
    writeOut(STDERR_FILENO, parsed.stderrText);
    return parsed.exitStatus;
  }
  const CommandLine& cl = *parsed.options;

  // -print-default-config prints the defaults and reads no configuration.
  if (cl.printDefaultConfig) {
    writeOut(STDOUT_FILENO, defaultConfig);
    return 0;
  }

  // The configuration file; unknown keys are all listed before giving up.
  if (!cl.config.empty()) {
    auto unknown = LoadConfigFile(cl.config, Config);
    if (!unknown) fatalf("unable to read configuration: {}", unknown.error().message);
    for (const auto& key : *unknown) logf("unknown config key: {}", key);
    if (!unknown->empty()) fatalLine("aborting due to invalid configuration.");
  }

  // Defaults for what the file left out, and the signing secret.
  if (auto r = Config.PopulateMissing(); !r) {
    writeOut(STDERR_FILENO, "unable to load config: " + r.error().message);
    return 1;
  }

  // -sign-query signs with the configured secret instead of serving.
  if (!cl.signQuery.empty()) {
    auto out = querysign::RunSignMode(cl.signQuery, Config.signedQuerySecretBytes);
    writeOut(STDOUT_FILENO, out.stdoutText);
    writeOut(STDERR_FILENO, out.stderrText);
    return out.exitStatus;
  }

  // The rrdtool remote-control pool, warmed up with one child: a shell that
  // cannot be started ends start-up, while one that starts but cannot run
  // rrdtool shows at the first export. The pool's thread throws when the
  // system refuses a thread.
  process::ignoreSigpipe();
  try {
    if (auto r = endpoints::StartRRDToolPool(); !r) {
      fatalf("unable to spawn rrdtool remote control: {}", r.error().message);
    }
  } catch (const std::system_error& e) {
    fatalf("unable to spawn rrdtool remote control: {}", e.code().message());
  }

  // The password file, when basic authentication is configured.
  if (!Config.BasicAuthHtpasswdFile.empty()) {
    auto table = auth::LoadPasswordFile(Config.BasicAuthHtpasswdFile);
    if (!table) fatalf("error loading basic auth passwords: {}", table.error().message);
    passwords = std::move(*table);
  }

  // An empty secret file means no secret: said once, before listening.
  if (auto warning = EmptySecretFileWarning(Config)) logLine(*warning);

  // The listening line comes before the listener opens, so it is there
  // also when listening fails; serving ends only by a fatal error.
  logf("listening on {}", Config.ListenAddress);
  raiseOpenFileLimit();
  http::ServerOptions opts;
  opts.ServerName = "tarvex";
  opts.ListenAddress = Config.ListenAddress;
  auto served = http::ListenAndServe(opts, http::Handler{logHandler});
  fatalf("error in ListenAndServe: {}", served.error().message);
}
