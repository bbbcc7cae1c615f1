#include "core/urlcode.hpp"

#include <algorithm>

namespace tarvex {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One name or value of a form text. A '%' among the last two characters
// ends decoding: it and what follows are kept unchanged. Runs without '+'
// or '%' are copied whole.
std::string decodeComponent(std::string_view s) {
  size_t i = s.find_first_of("+%");
  if (i == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t run = 0;  // start of the bytes not copied yet
  while (i < s.size()) {
    out.append(s.substr(run, i - run));
    if (s[i] == '+') {
      out += ' ';
      ++i;
    } else {
      if (i + 2 >= s.size()) {
        out.append(s.substr(i));
        return out;
      }
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) {
        out += '%';
        ++i;
      } else {
        out += static_cast<char>(hi * 16 + lo);
        i += 3;
      }
    }
    run = i;
    i = std::min(s.find_first_of("+%", i), s.size());
  }
  out.append(s.substr(run));
  return out;
}

}  // namespace

Params decodeParams(std::string_view text) {
  Params params;
  // One pair per piece at most, so the list never grows by copying.
  params.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '&')) + 1);
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view piece = text.substr(pos, amp - pos);
    size_t eq = piece.find('=');
    std::string name, value;
    if (eq == std::string_view::npos) {
      name = decodeComponent(piece);
    } else {
      name = decodeComponent(piece.substr(0, eq));
      value = decodeComponent(piece.substr(eq + 1));
    }
    if (!name.empty() || !value.empty()) params.emplace_back(std::move(name), std::move(value));
    pos = amp + 1;
  }
  return params;
}

std::string normalizePath(std::string_view raw) {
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
    if (target.size() >= scheme.size() && equalsIgnoreCase(target.substr(0, scheme.size()), scheme)) {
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
  query = target.substr(q + 1, end == std::string_view::npos ? std::string_view::npos : end - q - 1);
}

}  // namespace tarvex
