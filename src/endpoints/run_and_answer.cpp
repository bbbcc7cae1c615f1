#include "endpoints/run_and_answer.hpp"

#include <new>

#include "core/answers.hpp"
#include "core/log.hpp"

namespace tarvex::endpoints {

Task<> runAndAnswer(const Request& req, Response& resp, Result<Command> cmd, Loop& loop) {
  if (!cmd) co_return requestError(resp, cmd.error());
  logCompiled(FMT_COMPILE("id={} rendering with args: {}"), req.id(), UntrustedWords{cmd->args});
  flushLines();  // out before rrdtool has the command
  // An output the system refuses room for (an address-space limit, memory
  // not overcommitted) fails this request alone: what the run held is
  // unwound with it, its child included, and the answer says why.
  bool refused = false;
  try {
    Result<Body> out = co_await cmd->run(loop, cmd->args);
    if (!out) co_return requestError(resp, out.error());
    if (resp.body.empty()) {
      resp.body = std::move(*out);
    } else {
      resp.body += *out;
    }
  } catch (const std::bad_alloc&) {
    refused = true;
  }
  if (refused) co_return outOfMemoryError(resp);
  resp.contentType = std::move(cmd->contentType);
}

}  // namespace tarvex::endpoints
