#include "server/routes.hpp"

#include <array>

#include "endpoints/graph.hpp"
#include "endpoints/list_metrics.hpp"
#include "endpoints/xport.hpp"
#include "server/pipeline.hpp"

namespace tarvex {
namespace {

void pingHandler(const Request&, Response& resp, const Params&) {
  resp.body += "\"pong\"";
  resp.contentType = "text/json; charset=utf8";
  resp.status = 200;
}

void indexHandler(const Request&, Response& resp, const Params&) {
  resp.body += indexHTML;
  resp.contentType = "text/html; charset=utf8";
  resp.status = 200;
}

constexpr std::array kRoutes = {
    Route{"/api/v1/xport", endpoints::xportHandler, false},
    Route{"/api/v1/graph", endpoints::graphHandler, true},
    Route{"/api/v1/ping", pingHandler, false},
    Route{"/api/v1/list_metrics", endpoints::listMetricsHandler, true},
    Route{"/", indexHandler, false},
};

}  // namespace

std::span<const Route> routes() { return kRoutes; }

const Route* findRoute(std::string_view path) {
  for (const Route& r : kRoutes) {
    if (r.path == path) return &r;
  }
  return nullptr;
}

}  // namespace tarvex
