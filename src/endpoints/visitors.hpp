// Turning request parameters into rrdtool command words. Every parameter is
// visited in order, even after one was rejected; each rejection replaces the
// recorded error, so the last one is reported. Pure functions over the fixed
// tables, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/request.hpp"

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

// A command ready to run and the content type of its output.
struct Command {
  std::vector<std::string> args;
  std::string contentType;
};

// "graph", "-", the options in request order, "--imgformat=" + format,
// "--", the specification's words. Errors, in this order: "unknown query
// param: %q", "empty graph specification", "unable to perform arg splitting
// on graph specification: %s", "graph api does not support the %q format".
Result<Command> buildGraphCommand(const Params& params);

// "xport", the options in request order, "--json" unless XML was asked for,
// "--", the specification's words. Errors, in this order: "unknown query
// param: %q" or "invalid format: %q", "empty xport specification", "unable
// to perform arg splitting on xport specification: %s".
Result<Command> buildXportCommand(const Params& params);

// The listing's parameters: the glob pattern when one was given (the last
// `glob` wins), or the error "unknown query param: %q".
Result<std::optional<std::string>> visitListingParams(const Params& params);

}  // namespace tarvex::endpoints
