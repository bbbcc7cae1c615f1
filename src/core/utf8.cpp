/*
 * Converts between UTF-8 bytes and code points, one character at a time and without keeping state.
 * decodeRune takes the length from the lead byte, gathers six bits from each continuation byte and
 * then checks the value; on failure it consumes one byte, so a caller's loop still moves on.
 * appendRune does the reverse.
 */
#include "core/utf8.hpp"

namespace tarvex {

size_t decodeRune(std::string_view s, size_t i, char32_t& out, bool& valid) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  valid = true;
  if (c < 0x80) {
    out = c;
    return 1;
  }
  size_t n = 0;
  char32_t r = 0;
  // C0 and C1 could only start overlong forms, so they leave n at 0 and fail, as do stray
  // continuation bytes. Example: C3 A9 gives r = 3, then (3 << 6) | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    r = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    r = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    r = c & 0x07;
  }
  // The length test comes first so that b(k) stays inside s when a sequence is cut short.
  bool ok = n != 0 && i + n <= s.size();
  for (size_t k = 1; ok && k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) {
      ok = false;
    } else {
      r = (r << 6) | (b(k) & 0x3F);
    }
  }
  // Two-byte forms need no minimum check: the lowest lead, C2, already yields 0x80.
  if (ok && ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) ||
             (r >= 0xD800 && r <= 0xDFFF))) {
    ok = false;
  }
  if (!ok) {
    valid = false;
    out = kReplacementChar;
    return 1;
  }
  out = r;
  return n;
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace tarvex
