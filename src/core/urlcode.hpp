// Decoding of request targets: form/query parameters and path normalisation.
// Pure functions; they never reject input, they take what cannot be decoded
// as it stands.
#pragma once

#include <string>
#include <string_view>

#include "core/request.hpp"

namespace tarvex {

// Splits at '&' and '='; '+' becomes a space, %XX (either case) its byte.
// Pairs whose decoded name and value are both empty are dropped.
Params decodeParams(std::string_view text);

// Percent-decodes a path ('+' stays), then collapses "//", "/./" and
// "/<segment>/../"; a leading '/' is added when missing.
std::string normalizePath(std::string_view raw);

// Splits a request target into its raw path and raw query. Absolute-form
// targets ("http://host/p?q") lose their scheme and authority.
void splitTarget(std::string_view target, std::string_view& path, std::string_view& query);

}  // namespace tarvex
