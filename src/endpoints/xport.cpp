#include "endpoints/xport.hpp"

#include "endpoints/answer.hpp"
#include "endpoints/rrd.hpp"

namespace tarvex::endpoints {

void xportHandler(const Request& req, Response& resp, const Params& params) {
  answerCommand(req, resp, buildXportCommand(params), RunRRDToolCommandOnPool);
}

}  // namespace tarvex::endpoints
