#include "endpoints/run_and_answer.hpp"

#include "core/answers.hpp"
#include "core/log.hpp"
#include "core/quote.hpp"

namespace tarvex::endpoints {

void runAndAnswer(const Request& req, Response& resp, Result<Command> cmd, CommandRunner run) {
  if (!cmd) return requestError(resp, cmd.error());
  logf("id={} rendering with args: {}", req.id(), Untrusted{formatList(cmd->args)});
  auto out = run(cmd->args);
  if (!out) return requestError(resp, out.error());
  resp.body += *out;
  resp.contentType = std::move(cmd->contentType);
}

}  // namespace tarvex::endpoints
