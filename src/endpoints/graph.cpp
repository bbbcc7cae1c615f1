#include "endpoints/graph.hpp"

#include "endpoints/answer.hpp"
#include "endpoints/rrd.hpp"

namespace tarvex::endpoints {

void graphHandler(const Request& req, Response& resp, const Params& params) {
  answerCommand(req, resp, buildGraphCommand(params), RunRRDToolCommand);
}

}  // namespace tarvex::endpoints
