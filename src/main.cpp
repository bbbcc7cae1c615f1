// tarvex: an HTTP API server for rrdtool. This file only wires the start-up
// steps together, in their order; each step lives in its own component.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "auth/passwords.hpp"
#include "core/config.hpp"
#include "core/log.hpp"
#include "core/options.hpp"
#include "core/os.hpp"
#include "endpoints/rrd.hpp"
#include "http/server.hpp"
#include "querysign/querysign.hpp"
#include "rrdtool/process.hpp"
#include "server/pipeline.hpp"

namespace {

// Output that cannot be written has nowhere else to go.
void writeOut(int fd, std::string_view text) { (void)tarvex::writeAll(fd, text); }

}  // namespace

int main(int argc, char** argv) {
  using namespace tarvex;

  // 1. The command line.
  auto parsed = ParseCommandLine(std::vector<std::string>(argv, argv + argc));
  if (!parsed.options) {
    writeOut(STDERR_FILENO, parsed.stderrText);
    return parsed.exitStatus;
  }
  const CommandLine& cl = *parsed.options;

  // 2. -print-default-config.
  if (cl.printDefaultConfig) {
    writeOut(STDOUT_FILENO, defaultConfig);
    return 0;
  }

  // 3. The configuration file.
  if (!cl.config.empty()) {
    auto unknown = LoadConfigFile(cl.config, Config);
    if (!unknown) fatalf("unable to read configuration: {}", unknown.error().message);
    for (const auto& key : *unknown) logf("unknown config key: {}", key);
    if (!unknown->empty()) fatalLine("aborting due to invalid configuration.");
  }

  // 4. Defaults and the signing secret.
  if (auto r = Config.PopulateMissing(); !r) {
    writeOut(STDERR_FILENO, "unable to load config: " + r.error().message);
    return 1;
  }

  // 5. The signing mode.
  if (!cl.signQuery.empty()) {
    auto out = querysign::RunSignMode(cl.signQuery, Config.signedQuerySecretBytes);
    writeOut(STDOUT_FILENO, out.stdoutText);
    writeOut(STDERR_FILENO, out.stderrText);
    return out.exitStatus;
  }

  // 6. The rrdtool remote-control pool, warmed up with one child.
  rrdtool::ignoreSigpipe();
  if (auto r = endpoints::StartRRDToolPool(); !r) {
    fatalf("unable to spawn rrdtool remote control: {}", r.error().message);
  }

  // 7. The password file.
  if (!Config.BasicAuthHtpasswdFile.empty()) {
    auto table = auth::LoadPasswordFile(Config.BasicAuthHtpasswdFile);
    if (!table) fatalf("error loading basic auth passwords: {}", table.error().message);
    passwords = std::move(*table);
  }

  // 8. and 9. Serve.
  logf("listening on {}", Config.ListenAddress);
  http::raiseOpenFileLimit();
  http::ServerOptions opts;
  opts.serverName = "tarvex";
  opts.listenAddress = Config.ListenAddress;
  auto served = http::ListenAndServe(opts, http::Handler{requestMayBlock, logHandler});
  fatalf("error in ListenAndServe: {}", served.error().message);
}
