// The shared tail of the graph and xport endpoints: log the command, run it,
// answer with its output or its error. Safe from any number of loops.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/loop.hpp"
#include "core/request.hpp"
#include "core/task.hpp"
#include "endpoints/visitors.hpp"

namespace tarvex::endpoints {

// A refused command answers 400 with its error. Otherwise logs
// "id=%d rendering with args: %v", runs it with its runner on loop, and
// answers with the output and the command's content type, or 400 with the
// run's error, or 500 when the output could not be held in memory.
Task<> runAndAnswer(const Request& req, Response& resp, Result<Command> cmd, Loop& loop);

}  // namespace tarvex::endpoints
