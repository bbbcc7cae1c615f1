#include "endpoints/graph.hpp"

#include "endpoints/run_and_answer.hpp"
#include "endpoints/rrd.hpp"

namespace tarvex::endpoints {

void graphHandler(const Request& req, Response& resp, const Params& params) {
  runAndAnswer(req, resp, buildGraphCommand(params), RunRRDToolCommand);
}

}  // namespace tarvex::endpoints
