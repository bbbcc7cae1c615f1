/*
 * Builds the quoted form in one pass over the text, decoding one code point at a time with
 * decodeRune. Invalid bytes, ASCII characters and longer sequences each take their own branch.
 */
#include "core/quote.hpp"

#include <cstdint>

#include "core/utf8.hpp"

namespace tarvex {
namespace {

// Code points beyond ASCII that are written escaped: C1 controls, the
// Unicode separators other than the ASCII space, and common format characters.
bool nonPrintable(char32_t r) {
  if (r >= 0x80 && r <= 0x9F) return true;
  switch (r) {
    case 0xA0:
    case 0xAD:
    case 0x1680:
    case 0x180E:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF: return true;
    default: break;
  }
  if (r >= 0x2000 && r <= 0x200F) return true;
  if (r >= 0x2028 && r <= 0x202E) return true;
  if (r >= 0x2060 && r <= 0x206F) return true;
  if (r >= 0xFFF9 && r <= 0xFFFB) return true;
  // Every code point accepted above fits in 16 bits, which quoteQ relies on when it writes exactly
  // four hex digits.
  return false;
}

const char kHex[] = "0123456789abcdef";

}  // namespace

std::string quoteQ(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    bool valid;
    size_t n = decodeRune(text, i, r, valid);
    if (!valid) {
      // Unsigned, because a negative char shifted right would index before the start of kHex.
      auto c = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      // Steps over one byte only, so decoding starts afresh at the next: ED A0 80 becomes three
      // separate \x escapes.
      ++i;
      continue;
    }
    if (n == 1) {
      char c = text[i];
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[(c >> 4) & 15];
            out += kHex[c & 15];
          } else {
            out += c;
          }
      }
    } else if (nonPrintable(r)) {
      out += "\\u";
      // Highest digit first: U+2028 gives 2, 0, 2, 8 for the shifts 12, 8, 4, 0.
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 15];
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace tarvex
