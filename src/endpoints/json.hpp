// The JSON form of a list of strings, safe to embed in HTML: no white space,
// "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 written as \ufffd.
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvex::endpoints {

// Appends `s` as a JSON string literal (with its quotes) to `out`.
void appendJSONString(std::string& out, std::string_view s);

// "[" + the strings as literals separated by "," + "]"; "[]" when empty.
std::string JSONStringArray(const std::vector<std::string>& items);

}  // namespace tarvex::endpoints
