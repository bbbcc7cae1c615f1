#include "server/pipeline.hpp"

#include <chrono>
#include <exception>
#include <new>

#include "auth/authorize.hpp"
#include "core/answers.hpp"
#include "core/duration.hpp"
#include "core/log.hpp"
#include "core/os.hpp"
#include "core/urlcode.hpp"
#include "server/routes.hpp"
#include "state/state.hpp"

namespace tarvex {

namespace {

// A POST whose parameters are decoded from its form body.
bool isFormPost(const Request& req) {
  if (req.method != "POST") return false;
  auto type = req.header("Content-Type");
  // Comparing the prefix lets "application/x-www-form-urlencoded; charset=utf-8" count as a form,
  // while "application/json" leaves a POST without parameters.
  return type && type->starts_with("application/x-www-form-urlencoded");
}

// Form bodies above this take long enough to decode (a 4 MiB body of two
// million parameters takes about half a second) that they are decoded on a
// worker; below it decoding takes well under a millisecond.
constexpr size_t kLargeFormBody = 16 * 1024;

}  // namespace

namespace {

void logRequest(const Request& req, const Response& resp,
                std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  logCompiled(
      FMT_COMPILE("id={} method={} path={} status={} duration={}"), req.id(),
      RequestText{req.method}, RequestText{req.path}, resp.effectiveStatus(),
      formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
}

}  // namespace

Task<> logHandler(Request& req, Response& resp, Loop& loop) {
  auto start = std::chrono::steady_clock::now();
  // What escapes a handler (memory refused to it) fails its request alone.
  try {
    co_await mainHandler(req, resp, loop);
  } catch (const std::bad_alloc&) {
    outOfMemoryError(resp);
  } catch (const std::exception& e) {
    resp.body.clear();
    serverError(resp, Error{e.what()});
  }
  logRequest(req, resp, start);
}

Task<> mainHandler(Request& req, Response& resp, Loop& loop) {
  resp.setHeader("Access-Control-Allow-Origin", "*");
  resp.setHeader("Access-Control-Allow-Methods", "*");
  resp.setHeader("Access-Control-Allow-Headers", "*");
  resp.setHeader("Access-Control-Allow-Credentials", "true");
  if (req.method == "OPTIONS") co_return;

  Params params;
  std::string_view signedBytes;
  if (req.method == "POST") {
    if (isFormPost(req)) {
      if (req.body.size() > kLargeFormBody) {
        co_await loop.offload([&] { params = decodeParams(req.body); });
      } else {
        params = decodeParams(req.body);
      }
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
  bool admitted =
      co_await auth::Authorize(policy, req, resp, params, signedBytes, wallClockSeconds(), loop);
  if (!admitted) co_return;
  co_await routeHandler(req, resp, params, loop);
}

Task<> routeHandler(const Request& req, Response& resp, const Params& params, Loop& loop) {
  if (const Route* route = findRoute(req.path)) {
    co_await route->handle(req, resp, params, loop);
    co_return;
  }
  resp.body += "404";
  resp.status = 404;
}

}  // namespace tarvex
