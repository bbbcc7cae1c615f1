// The route table: every path the server answers and its handler.
// Constant; safe from any thread.
#pragma once

#include <span>
#include <string_view>

#include "core/loop.hpp"
#include "core/request.hpp"
#include "core/task.hpp"

namespace tarvex {

struct Route {
  std::string_view path;  // compared byte for byte with the normalised path
  Task<> (*handle)(const Request& req, Response& resp, const Params& params, Loop& loop);
};

// The routes in the order they are compared; a path that matches none gets
// the 404 answer.
std::span<const Route> routes();

// The route of exactly this path, or null.
const Route* findRoute(std::string_view path);

}  // namespace tarvex
