// The route table: every path the server answers, its handler, and whether
// handling may block (and so runs off the event loops). The router and the
// may-block decision both read this one table. Constant; safe from any
// thread.
#pragma once

#include <span>
#include <string_view>

#include "core/request.hpp"

namespace tarvex {

struct Route {
  std::string_view path;  // compared byte for byte with the normalised path
  void (*handle)(const Request& req, Response& resp, const Params& params);
  // Waits for a child process on the calling thread. The export waits on
  // its event loop instead, through the work it leaves there.
  bool mayBlock;
};

// The routes in the order they are compared; a path that matches none gets
// the 404 answer.
std::span<const Route> routes();

// The route of exactly this path, or null.
const Route* findRoute(std::string_view path);

}  // namespace tarvex
