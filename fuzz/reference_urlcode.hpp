// A plain reference decoder of query strings and form bodies, written from
// the decoding rules character by character, for checking and timing
// tarvex::decodeParams against: the params fuzz target and the urlcode
// micro-benchmark share it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/urlcode.hpp"

namespace tarvex::reference {

inline int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One name or value by the rules: '+' is a space, "%hh" its byte, any other
// '%' stays; a '%' among the last two characters ends decoding, it and what
// follows kept as they are.
inline std::string decodeComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '%' && s.size() - i <= 2) {
      out.append(s.substr(i));
      return out;
    }
    if (s[i] == '%' && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2])));
      i += 3;
      continue;
    }
    out.push_back(s[i] == '+' ? ' ' : s[i]);
    ++i;
  }
  return out;
}

// The pairs of a text split at every '&', each at its first '='; a pair
// whose name and value are both empty is left out.
inline Params decodeParams(std::string_view text) {
  Params out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '&') continue;
    std::string_view p = text.substr(start, i - start);
    start = i + 1;
    size_t eq = p.find('=');
    std::string name = decodeComponent(p.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? std::string() : decodeComponent(p.substr(eq + 1));
    if (name.empty() && value.empty()) continue;
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

}  // namespace tarvex::reference
