// The request pipeline: logHandler -> mainHandler -> authorization ->
// routeHandler -> endpoint. Every function here is safe to call from many
// threads at once; they read only state that is fixed after start-up.
#pragma once

#include <optional>
#include <string_view>

#include "auth/passwords.hpp"
#include "core/request.hpp"

namespace tarvex {

// Times the request, runs mainHandler and writes the request log line.
void logHandler(Request& req, Response& resp);

// Cross-origin headers, OPTIONS, parameter choice, authorization, routing.
void mainHandler(Request& req, Response& resp);

// Dispatches on the exact path through the route table (server/routes.hpp).
void routeHandler(const Request& req, Response& resp, const Params& params);

// True for requests that may block: the routes the table marks so, form
// bodies large enough to take long to decode, and requests whose
// credentials need a password hash check.
bool requestMayBlock(const Request& req);

extern const std::string_view indexHTML;

}  // namespace tarvex
