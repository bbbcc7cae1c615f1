#include "server/pipeline.hpp"

#include <chrono>
#include <ctime>

#include "auth/authorize.hpp"
#include "core/config.hpp"
#include "core/duration.hpp"
#include "core/log.hpp"
#include "core/urlcode.hpp"
#include "endpoints/graph.hpp"
#include "endpoints/list_metrics.hpp"
#include "endpoints/xport.hpp"

namespace tarvex {

std::optional<auth::PasswordTable> passwords;

namespace {

constexpr std::string_view kXportPath = "/api/v1/xport";
constexpr std::string_view kGraphPath = "/api/v1/graph";
constexpr std::string_view kPingPath = "/api/v1/ping";
constexpr std::string_view kListPath = "/api/v1/list_metrics";

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

void logHandler(Request& req, Response& resp) {
  auto start = std::chrono::steady_clock::now();
  mainHandler(req, resp);
  auto elapsed = std::chrono::steady_clock::now() - start;
  logf("id={} method={} path={} status={} duration={}", req.id(), Untrusted{req.method},
       Untrusted{req.path}, resp.effectiveStatus(),
       formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
}

void mainHandler(Request& req, Response& resp) {
  resp.setHeader("Access-Control-Allow-Origin", "*");
  resp.setHeader("Access-Control-Allow-Methods", "*");
  resp.setHeader("Access-Control-Allow-Headers", "*");
  resp.setHeader("Access-Control-Allow-Credentials", "true");
  if (req.method == "OPTIONS") return;

  Params params;
  std::string_view signedBytes;
  if (req.method == "POST") {
    auto type = req.header("Content-Type");
    if (type && startsWith(*type, "application/x-www-form-urlencoded")) {
      params = decodeParams(req.body);
    }
    signedBytes = req.body;
  } else {
    params = decodeParams(req.rawQuery);
    signedBytes = req.rawQuery;
  }

  auth::AuthPolicy policy{
      .secret = Config.signedQuerySecretBytes,
      .passwords = passwords ? &*passwords : nullptr,
      .allowUnauthenticated = Config.AllowUnauthenticatedAccess(),
  };
  if (!auth::Authorize(policy, req, resp, params, signedBytes, std::time(nullptr))) return;
  routeHandler(req, resp, params);
}

void routeHandler(const Request& req, Response& resp, const Params& params) {
  const std::string& path = req.path;
  if (path == kXportPath) {
    endpoints::xportHandler(req, resp, params);
  } else if (path == kGraphPath) {
    endpoints::graphHandler(req, resp, params);
  } else if (path == kPingPath) {
    resp.body += "\"pong\"";
    resp.contentType = "text/json; charset=utf8";
    resp.status = 200;
  } else if (path == kListPath) {
    endpoints::listMetricsHandler(req, resp, params);
  } else if (path == "/") {
    resp.body += indexHTML;
    resp.contentType = "text/html; charset=utf8";
    resp.status = 200;
  } else {
    resp.body += "404";
    resp.status = 404;
  }
}

bool requestMayBlock(const Request& req) {
  if (req.method == "OPTIONS") return false;
  const std::string& path = req.path;
  if (path == kXportPath || path == kGraphPath || path == kListPath) return true;
  return passwords && auth::CarriesBasicCredentials(req);
}

}  // namespace tarvex
