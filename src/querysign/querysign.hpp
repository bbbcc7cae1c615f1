// Query signatures: an HMAC-SHA256 over "<path>?<query>" appended to the query
// as its last parameter "s=" + 64 hex digits, and its check. Pure functions
// over byte strings, safe from any number of threads at once (each thread has
// its own MAC context, keyed afresh on every call). Results are owned by the
// caller.
#pragma once

#include <string>
#include <string_view>

namespace tarvex::querysign {

// The signed form of query (without the path): query, "&" unless the query is
// empty or already ends with "&", "s=", and the lower-case hex MAC over path,
// "?" and everything before "s=". The secret is the HMAC key byte for byte; an
// empty secret is an empty key. Returns no error: should OpenSSL be unable to
// compute the MAC (no HMAC-SHA256, out of memory), the process ends with a
// fatal log line "querysign: ..." and exit status 1 instead of signing wrongly.
std::string SignQuery(std::string_view secret, std::string_view path, std::string_view query);

// True exactly when query ends in "s=" + 64 hex digits (either case) that are
// the MAC of path, "?" and the bytes before that "s=". The digits are compared
// in fixed time: all 32 bytes are always examined. False for anything
// malformed. Like SignQuery, it ends the process with a fatal log line when
// OpenSSL cannot compute the MAC, rather than decide on a wrong one.
bool ValidateSignedQuery(std::string_view secret, std::string_view path, std::string_view query);

// What the -sign-query mode writes and the exit status it ends with.
struct SignModeOutcome {
  int exitStatus;
  std::string stdoutText;
  std::string stderrText;
};

// The -sign-query mode as a pure function: arg is "<path>?<query>" (cut at the
// first "?"); the output is "<path>?<signed query>" without a line end, status
// 0. Without any "?" the message goes to stderrText and the status is 1.
SignModeOutcome RunSignMode(std::string_view arg, std::string_view secret);

}  // namespace tarvex::querysign
