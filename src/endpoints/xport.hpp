// /api/v1/xport: one rrdtool xport command on a pooled remote-control child,
// answered as JSON (default) or XML. Any number of calls may run at once;
// each holds a child of RRDToolPool only while its command runs.
#pragma once

#include "core/request.hpp"

namespace tarvex::endpoints {

// Writes the whole answer: rrdtool's output lines joined without separators
// with the format's content type, or a 400 with the error text as body.
void xportHandler(const Request& req, Response& resp, const Params& params);

}  // namespace tarvex::endpoints
