#include "endpoints/run_and_answer.hpp"

#include <type_traits>

#include "core/answers.hpp"
#include "core/log.hpp"

namespace tarvex::endpoints {

template <typename Output>
Task<> runAndAnswer(const Request& req, Response& resp, Result<Command> cmd,
                    CommandRunner<Output> run, Loop& loop) {
  if (!cmd) co_return requestError(resp, cmd.error());
  logCompiled(FMT_COMPILE("id={} rendering with args: {}"), req.id(), UntrustedWords{cmd->args});
  Result<Output> out = co_await run(loop, cmd->args);
  if (!out) co_return requestError(resp, out.error());
  if constexpr (std::is_same_v<Output, Body>) {
    if (cmd->mendOutput != nullptr) cmd->mendOutput(*out);
  }
  if (resp.body.empty()) {
    resp.body = std::move(*out);
  } else {
    resp.body += *out;
  }
  resp.contentType = std::move(cmd->contentType);
}

template Task<> runAndAnswer(const Request&, Response&, Result<Command>, CommandRunner<std::string>,
                             Loop&);
template Task<> runAndAnswer(const Request&, Response&, Result<Command>, CommandRunner<Body>,
                             Loop&);

}  // namespace tarvex::endpoints
