#include "endpoints/xport.hpp"

#include "endpoints/run_and_answer.hpp"
#include "endpoints/rrd.hpp"

namespace tarvex::endpoints {

void xportHandler(const Request& req, Response& resp, const Params& params) {
  runAndAnswer(req, resp, buildXportCommand(params), RunRRDToolCommandOnPool);
}

}  // namespace tarvex::endpoints
