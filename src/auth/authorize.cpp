#include "auth/authorize.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "auth/base64.hpp"
#include "querysign/querysign.hpp"

namespace tarvex::auth {
namespace {

constexpr std::string_view kBasic = "Basic ";

const std::string* firstValue(const Params& params, std::string_view name) {
  for (const auto& [k, v] : params) {
    if (k == name) return &v;
  }
  return nullptr;
}

void removeAll(Params& params, std::string_view name) {
  std::erase_if(params, [&](const auto& kv) { return kv.first == name; });
}

// A signed 64-bit decimal: an optional "+" or "-", then one or more digits
// and nothing else.
std::optional<int64_t> parseInt64(std::string_view s) {
  bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || !((!plus && s.front() == '-') || (s.front() >= '0' && s.front() <= '9'))) {
    return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool refuse(Response& resp, int status, std::string_view body) {
  resp.status = status;
  resp.body = body;
  return false;
}

bool carriesBasicCredentials(const Request& req) {
  auto header = req.header("Authorization");
  return header && header->starts_with(kBasic);
}

// True when the request's basic credentials match an entry of the table.
bool credentialsMatch(const PasswordTable* passwords, const Request& req) {
  if (passwords == nullptr) return false;
  auto header = req.header("Authorization");
  if (!header || !header->starts_with(kBasic)) return false;
  auto decoded = DecodeBase64(header->substr(kBasic.size()));
  if (!decoded) return false;
  bool ok = false;
  size_t colon = decoded->find(':');
  if (colon != std::string::npos) {
    std::string_view both(*decoded);
    ok = passwords->check(both.substr(0, colon), both.substr(colon + 1));
  }
  OPENSSL_cleanse(decoded->data(), decoded->size());
  return ok;
}

}  // namespace

Task<bool> Authorize(const AuthPolicy& policy, const Request& req, Response& resp, Params& params,
                     std::string_view signedBytes, int64_t nowUnixSeconds, Loop& loop) {
  // Expiry: the first "x" decides; a good one is removed with all others.
  if (const std::string* x = firstValue(params, "x")) {
    auto expiry = parseInt64(*x);
    if (!expiry || *expiry < nowUnixSeconds) co_return refuse(resp, 401, "request has expired");
    removeAll(params, "x");
  }

  // Signature: taken from the end of the signed bytes, not from "s".
  if (firstValue(params, "s") != nullptr) {
    removeAll(params, "s");
    if (!querysign::ValidateSignedQuery(policy.secret, req.path, signedBytes)) {
      co_return refuse(resp, 401, "signature failure");
    }
    // Under an empty key anyone can sign, so such a signature proves nothing.
    if (!policy.secret.empty()) co_return true;
  }

  // Basic credentials; anything malformed counts as none. A password hash
  // takes long enough to be a worker's.
  if (policy.passwords != nullptr && carriesBasicCredentials(req)) {
    bool match = false;
    co_await loop.offload([&] { match = credentialsMatch(policy.passwords, req); });
    if (match) co_return true;
  }

  // The decision.
  if (policy.allowUnauthenticated) co_return true;
  if (policy.passwords != nullptr) {
    resp.setHeader("WWW-Authenticate", "Basic");
    co_return refuse(resp, 401, "unauthorized");
  }
  co_return refuse(resp, 403, "forbidden");
}

}  // namespace tarvex::auth
