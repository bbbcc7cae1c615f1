/*
 * Writes strings as JSON literals into one growing buffer. Bytes that need no change gather in a
 * pending run, which is copied in one piece before an escape and at the end.
 */
#include "endpoints/json.hpp"

#include "core/utf8.hpp"

namespace tarvex::endpoints {
namespace {

const char kHex[] = "0123456789abcdef";

void appendEscape(std::string& out, char32_t r) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 15];
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  out += '"';
  size_t run = 0;  // start of the pending run of bytes copied unchanged
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    char32_t r = c;
    bool valid = true;
    size_t n = c < 0x80 ? 1 : decodeRune(s, i, r, valid);
    // Invalid bytes must not pass here, as they are to be replaced. A valid U+FFFD in the input
    // does pass and is copied unchanged.
    if (valid && c >= 0x80 && r != 0x2028 && r != 0x2029) {
      i += n;
      continue;
    }
    out.append(s.substr(run, i - run));
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: appendEscape(out, r); break;  // controls, < > &, U+2028/9, U+FFFD
    }
    i += n;
    run = i;
  }
  out.append(s.substr(run));
  out += '"';
}

std::string JSONStringArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    appendJSONString(out, items[i]);
  }
  out += ']';
  return out;
}

}  // namespace tarvex::endpoints
