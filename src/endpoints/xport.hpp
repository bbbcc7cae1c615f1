// /api/v1/xport: one rrdtool xport command on a pooled remote-control child,
// answered as JSON (default) or XML. Any number of calls may run at once;
// each holds a child of RRDToolPool only while its command runs.
#pragma once

#include "core/error.hpp"
#include "core/loop.hpp"
#include "core/request.hpp"
#include "core/task.hpp"
#include "endpoints/visitors.hpp"

namespace tarvex::endpoints {

// Writes the whole answer: rrdtool's output lines joined without separators,
// mended where rrdtool writes them malformed (endpoints/xport_mend.hpp), with
// the format's content type, or a 400 with the error text as body.
Task<> xportHandler(const Request& req, Response& resp, const Params& params, Loop& loop);

// "xport", the options in request order, "--json" unless XML was asked for,
// "--", the specification's words. Errors, in this order: "unknown query
// param: %q" or "invalid format: %q", "empty xport specification", "unable
// to perform arg splitting on xport specification: %s".
Result<Command> buildXportCommand(const Params& params);

}  // namespace tarvex::endpoints
