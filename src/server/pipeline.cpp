#include "server/pipeline.hpp"

#include <chrono>
#include <ctime>

#include "auth/authorize.hpp"
#include "core/duration.hpp"
#include "core/log.hpp"
#include "core/urlcode.hpp"
#include "server/routes.hpp"
#include "state/state.hpp"

namespace tarvex {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// A POST whose parameters are decoded from its form body.
bool isFormPost(const Request& req) {
  if (req.method != "POST") return false;
  auto type = req.header("Content-Type");
  return type && startsWith(*type, "application/x-www-form-urlencoded");
}

// Form bodies above this take long enough to decode (a 4 MiB body of two
// million parameters takes about half a second) that they go off the event
// loops; below it decoding takes well under a millisecond.
constexpr size_t kLargeFormBody = 16 * 1024;

}  // namespace

namespace {

void logRequest(const Request& req, const Response& resp,
                std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  logf("id={} method={} path={} status={} duration={}", req.id(), Untrusted{req.method},
       Untrusted{req.path}, resp.effectiveStatus(),
       formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
}

}  // namespace

void logHandler(Request& req, Response& resp) {
  auto start = std::chrono::steady_clock::now();
  mainHandler(req, resp);
  // Work left for the event loop is part of the request: the line is
  // written once it has finished the response.
  if (resp.deferred) {
    resp.deferred->then([&req, start](Response& done) { logRequest(req, done, start); });
    return;
  }
  logRequest(req, resp, start);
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
    if (isFormPost(req)) params = decodeParams(req.body);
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
  if (const Route* route = findRoute(req.path)) {
    route->handle(req, resp, params);
    return;
  }
  resp.body += "404";
  resp.status = 404;
}

bool requestMayBlock(const Request& req) {
  if (req.method == "OPTIONS") return false;
  if (const Route* route = findRoute(req.path); route && route->mayBlock) return true;
  if (req.body.size() > kLargeFormBody && isFormPost(req)) return true;
  return passwords && auth::CarriesBasicCredentials(req);
}

}  // namespace tarvex
