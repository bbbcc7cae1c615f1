// UTF-8 reading and writing for the text helpers. Pure functions,
// safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvex {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the character at text[pos] (pos < text.size()). Returns its length
// in bytes and stores it in `out`; a byte that does not start a valid,
// shortest-form sequence yields U+FFFD with length 1 and `valid` false.
size_t decodeRune(std::string_view text, size_t pos, char32_t& out, bool& valid);

// Appends the UTF-8 form of `r` (a valid code point) to `out`.
void appendRune(std::string& out, char32_t r);

}  // namespace tarvex
