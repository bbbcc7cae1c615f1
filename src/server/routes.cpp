/*
 * Finds a path's handler by comparing it with the entries of a constant table; the two handlers
 * defined here append fixed answers and wait for nothing.
 */
#include "server/routes.hpp"

#include <array>

#include "endpoints/graph.hpp"
#include "endpoints/list_metrics.hpp"
#include "endpoints/xport.hpp"
#include "server/pipeline.hpp"

namespace tarvex {
namespace {

Task<> pingHandler(const Request&, Response& resp, const Params&, Loop&) {
  resp.body += "\"pong\"";
  resp.contentType = "text/json; charset=utf8";
  resp.status = 200;
  // Without a co_return the function would not be a coroutine and would have no Task to return.
  co_return;
}

Task<> indexHandler(const Request&, Response& resp, const Params&, Loop&) {
  resp.body += indexHTML;
  resp.contentType = "text/html; charset=utf8";
  resp.status = 200;
  co_return;
}

constexpr std::array kRoutes = {
    Route{"/api/v1/xport", endpoints::xportHandler},
    Route{"/api/v1/graph", endpoints::graphHandler},
    Route{"/api/v1/ping", pingHandler},
    Route{"/api/v1/list_metrics", endpoints::listMetricsHandler},
    Route{"/", indexHandler},
};

}  // namespace

std::span<const Route> routes() { return kRoutes; }

const Route* findRoute(std::string_view path) {
  for (const Route& r : kRoutes) {
    // The pointer stays valid because the table has static storage.
    if (r.path == path) return &r;
  }
  return nullptr;
}

}  // namespace tarvex
