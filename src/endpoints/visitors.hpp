// How every endpoint walks its request parameters, and the command record
// that the graph and xport endpoints build from them. Every parameter is
// visited in order, even after one was rejected; each rejection replaces the
// recorded error, so the last one is reported. Pure functions, safe from any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/body.hpp"
#include "core/error.hpp"
#include "core/loop.hpp"
#include "core/request.hpp"
#include "core/task.hpp"

namespace tarvex::endpoints {

// Walks all of `params` with `visit(name, value) -> Result<>` and returns
// the error of the last rejected pair, if any.
template <typename Visit>
std::optional<Error> visitParams(const Params& params, Visit&& visit) {
  std::optional<Error> last;
  for (const auto& [name, value] : params) {
    if (auto r = visit(name, value); !r) last = std::move(r.error());
  }
  return last;
}

// Runs a command on loop: its output, read into a body of its own (mended
// where the command's output needs it), or its error.
using CommandRunner = Task<Result<Body>> (*)(Loop& loop, const std::vector<std::string>& args);

// A command ready to run, the content type of its output, and what runs it.
struct Command {
  std::vector<std::string> args;
  std::string contentType;
  CommandRunner run = nullptr;
};

// The rejection of a parameter the endpoint does not know: the error
// "unknown query param: %q" with the name.
std::unexpected<Error> unknownParam(std::string_view name);

// The command word of a long option with its value: "--name=value".
std::string longOption(std::string_view name, std::string_view value);

}  // namespace tarvex::endpoints
