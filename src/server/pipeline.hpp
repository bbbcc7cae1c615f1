// The request pipeline: logHandler -> mainHandler -> authorization ->
// routeHandler -> endpoint. Every function here is safe to call from many
// loops at once; they read only state that is fixed after start-up.
#pragma once

#include <optional>
#include <string_view>

#include "auth/passwords.hpp"
#include "core/loop.hpp"
#include "core/request.hpp"
#include "core/task.hpp"

namespace tarvex {

// Each runs on the loop that serves the request's connection and waits
// there (for a child, a worker) without holding up its other connections.

// Times the request, runs mainHandler and writes the request log line.
Task<> logHandler(Request& req, Response& resp, Loop& loop);

// Cross-origin headers, OPTIONS, parameter choice, authorization, routing.
Task<> mainHandler(Request& req, Response& resp, Loop& loop);

// Dispatches on the exact path through the route table (server/routes.hpp).
Task<> routeHandler(const Request& req, Response& resp, const Params& params, Loop& loop);

extern const std::string_view indexHTML;

}  // namespace tarvex
