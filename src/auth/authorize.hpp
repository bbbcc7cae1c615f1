// The authorization step that every request but OPTIONS passes before
// routing: the expiry parameter "x", the signature parameter "s", HTTP basic
// credentials, then the decision. Works on the plain request records only;
// keeps no state, logs nothing, and is safe from any number of loops at once.
#pragma once

#include <cstdint>
#include <string_view>

#include "auth/passwords.hpp"
#include "core/loop.hpp"
#include "core/request.hpp"
#include "core/task.hpp"

namespace tarvex::auth {

// What the server was configured with; the referenced data must outlive
// the call (in the server it lives as long as the process).
struct AuthPolicy {
  std::string_view secret;         // the signing secret bytes, possibly empty
  const PasswordTable* passwords;  // null when no password file is configured
  bool allowUnauthenticated;       // neither a secret nor a password file is configured
};

// Decides on one request. signedBytes are the raw bytes a signature covers
// (the raw query, or the raw body of a POST); nowUnixSeconds is the wall
// clock. Returns true to admit: params then hold no "x" and no "s" entry and
// resp is untouched. Returns false after writing the refusal into resp:
// status 401 or 403 and the whole body ("request has expired", "signature
// failure", "unauthorized" with the header WWW-Authenticate: Basic, or
// "forbidden"); no content type is set.
//
// An "x" or "s" with an empty value counts as present: an empty "x" fails to
// parse and is refused as expired, an empty "s" starts the signature check,
// which then looks for the signature at the end of the signed bytes.
//
// Runs on loop; the check of basic credentials (a password hash) runs on a
// worker, and the decision resumes on loop.
Task<bool> Authorize(const AuthPolicy& policy, const Request& req, Response& resp, Params& params,
                     std::string_view signedBytes, int64_t nowUnixSeconds, Loop& loop);

}  // namespace tarvex::auth
