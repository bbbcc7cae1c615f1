#include "endpoints/run_and_answer.hpp"

#include <memory>

#include "core/answers.hpp"
#include "core/log.hpp"
#include "core/quote.hpp"
#include "endpoints/rrd.hpp"
#include "rrdtool/pooled_run.hpp"
#include "state/state.hpp"

namespace tarvex::endpoints {

namespace {

void logRendering(const Request& req, const Command& cmd) {
  logf("id={} rendering with args: {}", req.id(), Untrusted{formatList(cmd.args)});
}

void answerWith(Response& resp, Command& cmd, Result<std::string> out) {
  if (!out) return requestError(resp, out.error());
  if (resp.body.empty()) {
    resp.body = std::move(*out);
  } else {
    resp.body += *out;
  }
  resp.contentType = std::move(cmd.contentType);
}

// The pooled call of one command, driven by the event loop.
class PooledAnswer final : public Deferred {
 public:
  PooledAnswer(rrdtool::RemoteControlPool& pool, Command cmd)
      : cmd_(std::move(cmd)), run_(pool, cmd_.args) {}

  Next advance() override {
    switch (run_.Advance()) {
      case rrdtool::PooledRun::Next::done: return Next::done;
      case rrdtool::PooledRun::Next::read: return Next::readable;
      case rrdtool::PooledRun::Next::write: return Next::writable;
      case rrdtool::PooledRun::Next::blocking: return Next::blocking;
    }
    return Next::done;
  }
  int fd() const override { return run_.fd(); }
  Clock::time_point deadline() const override { return run_.Deadline(); }
  void expire() override { run_.Expire(); }
  void runBlocking() override { run_.RunBlocking(); }

 protected:
  void finish(Response& resp) override { answerWith(resp, cmd_, std::move(run_.Outcome())); }

 private:
  Command cmd_;  // before run_, which refers to its arguments
  rrdtool::PooledRun run_;
};

}  // namespace

void runAndAnswer(const Request& req, Response& resp, Result<Command> cmd, CommandRunner run) {
  if (!cmd) return requestError(resp, cmd.error());
  logRendering(req, *cmd);
  answerWith(resp, *cmd, run(cmd->args));
}

void runOnPoolAndAnswer(const Request& req, Response& resp, Result<Command> cmd) {
  if (!req.onEventLoop || !RRDToolPool) {
    return runAndAnswer(req, resp, std::move(cmd), RunRRDToolCommandOnPool);
  }
  if (!cmd) return requestError(resp, cmd.error());
  logRendering(req, *cmd);
  resp.deferred = std::make_unique<PooledAnswer>(*RRDToolPool, std::move(*cmd));
}

}  // namespace tarvex::endpoints
