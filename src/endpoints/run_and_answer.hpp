// The shared tail of the graph and xport endpoints: log the command, run it,
// answer with its output or its error. Safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/request.hpp"
#include "endpoints/visitors.hpp"

namespace tarvex::endpoints {

using CommandRunner = Result<std::string> (*)(const std::vector<std::string>& args);

// A refused command answers 400 with its error. Otherwise logs
// "id=%d rendering with args: %v", runs it with `run`, and answers with the
// output and the command's content type, or 400 with the run's error.
void runAndAnswer(const Request& req, Response& resp, Result<Command> cmd, CommandRunner run);

// As runAndAnswer with RunRRDToolCommandOnPool, except that on an event
// loop the pooled call is left to the loop (Response::deferred): the answer
// is the same, given once the command has run.
void runOnPoolAndAnswer(const Request& req, Response& resp, Result<Command> cmd);

}  // namespace tarvex::endpoints
