/*
 * Packs each group of four characters into 24 bits and emits them as three bytes, fewer for a
 * padded last group; one bad character discards the whole result.
 */
#include "auth/base64.hpp"

#include <cstdint>

namespace tarvex::auth {
namespace {

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t g = 0; g < text.size(); g += 4) {
    const bool last = g + 4 == text.size();
    size_t pad = 0;
    if (last) {
      // At most two "=" count as padding, so in "Y===" the second character reaches sextet and is
      // rejected.
      if (text[g + 3] == '=') pad = text[g + 2] == '=' ? 2 : 1;
    }
    uint32_t bits = 0;
    for (size_t i = 0; i < 4 - pad; ++i) {
      int v = sextet(text[g + i]);
      if (v < 0) return std::nullopt;  // also catches "=" out of place
      // "YQ==" gives 24 << 18 | 16 << 12 = 0x610000, whose top byte is 'a'.
      bits |= static_cast<uint32_t>(v) << (18 - 6 * i);
    }
    out += static_cast<char>(bits >> 16 & 0xff);
    if (pad < 2) out += static_cast<char>(bits >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(bits & 0xff);
  }
  return out;
}

}  // namespace tarvex::auth
