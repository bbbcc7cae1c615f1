// Request path normalisation (normalizePath).
//
// Properties of y = normalizePath(x): y begins with "/" and holds no "//",
// no "/./" and no "/../", and does not end in "/..".
//
// A normalised path normalises to itself only when it holds no '%' followed
// by two hexadecimal digits: normalisation decodes escapes once, so
// "/%2541" gives "/%41", which normalises further to "/A". What always holds
// is that y with each '%' written as "%25" normalises back to y exactly.
#include <string>
#include <string_view>

#include "core/urlcode.hpp"
#include "fuzz_util.hpp"

namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool holdsEscape(std::string_view s) {
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] == '%' && isHex(s[i + 1]) && isHex(s[i + 2])) return true;
  }
  return false;
}

std::string escapePercent(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '%') {
      out += "%25";
    } else {
      out += c;
    }
  }
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::string y = tarvex::normalizePath(raw);
  std::string context = std::string(raw) + " -> " + y;

  FUZZ_CHECK(!y.empty() && y[0] == '/', context);
  FUZZ_CHECK(y.find("//") == std::string::npos, context);
  FUZZ_CHECK(y.find("/./") == std::string::npos, context);
  FUZZ_CHECK(y.find("/../") == std::string::npos, context);
  FUZZ_CHECK(!endsWith(y, "/.."), context);

  if (!holdsEscape(y)) FUZZ_CHECK(tarvex::normalizePath(y) == y, context);
  FUZZ_CHECK(tarvex::normalizePath(escapePercent(y)) == y, context);

  // Without '%' in the input, decoding does nothing: an input that already
  // has the normal shape is returned unchanged.
  if (raw.find('%') == std::string_view::npos && !raw.empty() && raw[0] == '/' &&
      raw.find("//") == std::string_view::npos && raw.find("/./") == std::string_view::npos &&
      raw.find("/../") == std::string_view::npos && !endsWith(raw, "/..")) {
    FUZZ_CHECK(y == raw, context);
  }
  return 0;
}
