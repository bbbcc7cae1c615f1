#include "core/urlcode.hpp"

#include <array>
#include <cstring>

namespace tarvex {
namespace {

// The value of each byte as a hex digit, -1 for any other byte.
constexpr std::array<signed char, 256> kHexValue = [] {
  std::array<signed char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c >= '0' && c <= '9'   ? static_cast<signed char>(c - '0')
           : c >= 'a' && c <= 'f' ? static_cast<signed char>(c - 'a' + 10)
           : c >= 'A' && c <= 'F' ? static_cast<signed char>(c - 'A' + 10)
                                  : -1;
  }
  return t;
}();

int hexValue(char c) { return kHexValue[static_cast<unsigned char>(c)]; }

// One name or value of a form text, appended to out. A '%' among the last
// two characters ends decoding: it and what follows are kept unchanged.
// Decoding only shrinks, so the output is written in place into room for
// the whole input and cut to size at the end.
void decodeComponent(std::string_view s, std::string& out) {
  size_t at = out.size();
  out.resize(at + s.size());
  char* o = out.data() + at;
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    while (p < end && *p != '+' && *p != '%') *o++ = *p++;
    if (p == end) break;
    if (*p == '+') {
      *o++ = ' ';
      ++p;
    } else if (end - p <= 2) {
      std::memcpy(o, p, static_cast<size_t>(end - p));
      o += end - p;
      break;
    } else if (int hi = hexValue(p[1]), lo = hexValue(p[2]); hi < 0 || lo < 0) {
      *o++ = '%';
      ++p;
    } else {
      *o++ = static_cast<char>(hi * 16 + lo);
      p += 3;
    }
  }
  out.resize(static_cast<size_t>(o - out.data()));
}

// The number of pairs a form text yields. A piece between two '&' yields
// one unless it is "" or "=" (decoding never turns a non-empty name or
// value into an empty one). Counting first sizes the list once: a body of
// millions of short pairs would otherwise be moved through every doubling.
size_t countPairs(std::string_view text) {
  const size_t n = text.size();
  if (n <= 1) return n == 1 && text[0] != '&' && text[0] != '=';
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  // Pieces: one more than the '&'s. Dropped: an '&' followed by '&' or by
  // "=&" closes an interior "" or "=". No branch on the data, so the loop
  // runs at one speed over any mix of pieces.
  size_t amps = (t[n - 1] == '&') + (t[n - 2] == '&');
  size_t dropped = (t[n - 2] == '&') & (t[n - 1] == '&');
  for (size_t i = 0; i + 2 < n; ++i) {
    unsigned amp = t[i] == '&';
    amps += amp;
    dropped += amp & ((t[i + 1] == '&') | ((t[i + 1] == '=') & (t[i + 2] == '&')));
  }
  // The first and the last piece have only one '&' beside them.
  dropped += t[0] == '&' || (t[0] == '=' && t[1] == '&');
  dropped += t[n - 1] == '&' || (t[n - 1] == '=' && t[n - 2] == '&');
  return amps + 1 - dropped;
}

// The first c in [p, end), or end. Form pieces are mostly short: a plain
// loop finds a near c before a call to memchr would have started.
const char* findByte(const char* p, const char* end, char c) {
  for (const char* near = end - p > 16 ? p + 16 : end; p < near; ++p) {
    if (*p == c) return p;
  }
  if (p == end) return end;
  const void* hit = std::memchr(p, c, static_cast<size_t>(end - p));
  return hit ? static_cast<const char*>(hit) : end;
}

}  // namespace

Params decodeParams(std::string_view text) {
  Params params;
  params.reserve(countPairs(text));
  const char* p = text.data();
  const char* end = p + text.size();
  for (;;) {
    const char* amp = findByte(p, end, '&');
    std::string_view piece(p, static_cast<size_t>(amp - p));
    if (!piece.empty() && piece != "=") {
      auto& [name, value] = params.emplace_back();
      const char* eq = findByte(p, amp, '=');
      decodeComponent(std::string_view(p, static_cast<size_t>(eq - p)), name);
      if (eq != amp)
        decodeComponent(std::string_view(eq + 1, static_cast<size_t>(amp - eq - 1)), value);
    }
    if (amp == end) break;
    p = amp + 1;
  }
  return params;
}

std::string normalizePath(std::string_view raw) {
  // Most paths are already normal: rooted, with no escape, no empty
  // segment and no dot segment.
  bool plain = !raw.empty() && raw[0] == '/';
  for (size_t i = 0; plain && i < raw.size(); ++i) {
    if (raw[i] == '%') plain = false;
    if (raw[i] == '/' && i + 1 < raw.size() && (raw[i + 1] == '/' || raw[i + 1] == '.')) {
      plain = false;
    }
  }
  if (plain) return std::string(raw);

  std::string b;
  b.reserve(raw.size() + 1);
  if (raw.empty() || raw[0] != '/') b += '/';
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      int hi = hexValue(raw[i + 1]), lo = hexValue(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        b += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    b += raw[i];
  }

  // Collapse every "//".
  std::string out;
  out.reserve(b.size());
  for (char c : b) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  b.swap(out);

  // Every "/./" becomes "/".
  for (size_t n; (n = b.find("/./")) != std::string::npos;) b.erase(n, 2);

  // Every "/../" goes with the segment before it.
  for (size_t n; (n = b.find("/../")) != std::string::npos;) {
    size_t start = n == 0 ? 0 : b.rfind('/', n - 1);
    if (start == std::string::npos) start = 0;
    b.erase(start, n + 3 - start);
    if (b.empty() || b[0] != '/') b.insert(b.begin(), '/');
  }
  // A trailing "/.." removes the last segment.
  if (b.size() >= 3 && b.compare(b.size() - 3, 3, "/..") == 0) {
    size_t n = b.size() - 3;
    size_t start = n == 0 ? 0 : b.rfind('/', n - 1);
    if (start == std::string::npos) start = 0;
    b.erase(start + 1);
    if (b.empty()) b.assign(1, '/');
  }
  return b;
}

void splitTarget(std::string_view target, std::string_view& path, std::string_view& query) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() &&
        equalsIgnoreCase(target.substr(0, scheme.size()), scheme)) {
      std::string_view rest = target.substr(scheme.size());
      size_t slash = rest.find_first_of("/?#");
      target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
      break;
    }
  }
  size_t q = target.find('?');
  size_t hash = target.find('#');
  if (q == std::string_view::npos || (hash != std::string_view::npos && hash < q)) {
    path = target.substr(0, hash);
    query = {};
    return;
  }
  path = target.substr(0, q);
  size_t end = target.find('#', q + 1);
  query =
      target.substr(q + 1, end == std::string_view::npos ? std::string_view::npos : end - q - 1);
}

}  // namespace tarvex
