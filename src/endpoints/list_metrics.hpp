// /api/v1/list_metrics: runs Config.ListRRDsCommand, looks up every listed
// rrd file with `info` on one pooled remote-control child as its line
// arrives, and answers a JSON array of "path:ds" metric texts, optionally
// kept by a glob. Any number of calls may run at once; each owns its listing
// command (always reaped) and one child of RRDToolPool until it returns.
#pragma once

#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/loop.hpp"
#include "core/request.hpp"
#include "core/task.hpp"

namespace tarvex::endpoints {

// Writes the whole answer: the array with "application/json; charset=utf8";
// 501 "listing not enabled" without a listing command; 400 for a bad
// parameter or glob; 500 (cause logged) when the pool, the command or the
// time limit fails. A file that info cannot read is logged and skipped.
Task<> listMetricsHandler(const Request& req, Response& resp, const Params& params, Loop& loop);

// The listing's parameters: the glob pattern when one was given (the last
// `glob` wins), or the error "unknown query param: %q".
Result<std::optional<std::string>> visitListingParams(const Params& params);

}  // namespace tarvex::endpoints
