// Cutting a graph or export specification into words, shell-lexer style:
// white space separates words, single quotes, double quotes and backslashes
// quote, and nothing is ever expanded. Pure function, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tarvex::endpoints {

// The words of `spec` in order; words that are empty after quote removal
// are dropped. Fails with "No closing quotation" when the text ends inside
// quotes and "No escaped character" when it ends with an escaping backslash.
// Bytes that are not valid UTF-8 become U+FFFD.
Result<std::vector<std::string>> SplitWords(std::string_view spec);

// The words of an endpoint's specification parameter (kind: "graph" or
// "xport"): "empty %s specification" when there is none, and a splitting
// failure as "unable to perform arg splitting on %s specification: ...".
Result<std::vector<std::string>> parameterWords(std::string_view spec, std::string_view kind);

// Unicode white space: the ASCII separators \t \n \v \f \r and space, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool isUnicodeSpace(char32_t r);

}  // namespace tarvex::endpoints
