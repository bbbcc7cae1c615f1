// /api/v1/graph: one fresh rrdtool graph run per request, answered with the
// image as SVG (default) or PNG. Any number of calls may run at once; each
// reaps its own child before returning.
#pragma once

#include "core/error.hpp"
#include "core/loop.hpp"
#include "core/request.hpp"
#include "core/task.hpp"
#include "endpoints/visitors.hpp"

namespace tarvex::endpoints {

// Writes the whole answer: the image with its content type, or a 400 with
// the refusal or rrdtool's error text as body.
Task<> graphHandler(const Request& req, Response& resp, const Params& params, Loop& loop);

// "graph", "-", the options in request order, "--imgformat=" + format,
// "--", the specification's words. Errors, in this order: "unknown query
// param: %q", "empty graph specification", "unable to perform arg splitting
// on graph specification: %s", "graph api does not support the %q format".
Result<Command> buildGraphCommand(const Params& params);

}  // namespace tarvex::endpoints
