// Strict decoding of standard base64 (RFC 4648 alphabet A-Z a-z 0-9 + /):
// the text is whole groups of four characters, and "=" may only pad the last
// group. Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvex::auth {

// The decoded bytes, or nothing when the text holds a character outside the
// alphabet, is not a whole number of groups of 4, or has "=" anywhere but as
// one or two final padding characters. The empty text decodes to no bytes.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace tarvex::auth
