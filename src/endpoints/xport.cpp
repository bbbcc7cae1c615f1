#include "endpoints/xport.hpp"

#include "core/answers.hpp"
#include "core/log.hpp"
#include "core/quote.hpp"
#include "endpoints/rrd.hpp"
#include "endpoints/visitors.hpp"

namespace tarvex::endpoints {

void xportHandler(const Request& req, Response& resp, const Params& params) {
  auto cmd = buildXportCommand(params);
  if (!cmd) return requestError(resp, cmd.error());
  logf("id={} rendering with args: {}", req.id(), formatList(cmd->args));
  auto out = RunRRDToolCommandOnPool(cmd->args);
  if (!out) return requestError(resp, out.error());
  if (resp.body.empty()) {
    resp.body = std::move(*out);
  } else {
    resp.body += *out;
  }
  resp.contentType = std::move(cmd->contentType);
}

}  // namespace tarvex::endpoints
