#include "core/duration.hpp"

#include <cstdint>
#include <string>

namespace tarvex {
namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;  // |INT64_MIN|

// The quoting of the parser's messages: the text in double quotes, '"' and
// '\' preceded by a backslash, every byte outside printable ASCII as \xNN.
std::string quoteDuration(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Nanoseconds per unit, 0 for an unknown unit.
uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000 * 1000;
  if (u == "s") return 1000 * 1000 * 1000;
  if (u == "m") return uint64_t{60} * 1000 * 1000 * 1000;
  if (u == "h") return uint64_t{3600} * 1000 * 1000 * 1000;
  return 0;
}

// Consumes leading digits into x; false on overflow beyond 2^63.
bool leadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading digits as a fraction f / scale. Digits count while f
// stays within 2^63; later ones are consumed and ignored. scale is a double
// because leading zeros may run past any integer width.
void leadingFraction(std::string_view& s, uint64_t& f, double& scale) {
  f = 0;
  scale = 1;
  bool full = false;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (full) continue;
    if (f > (kLimit - 1) / 10) {
      full = true;
      continue;
    }
    uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      full = true;
      continue;
    }
    f = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

Result<int64_t> parseDuration(std::string_view text) {
  std::string_view s = text;
  auto invalid = [&] { return fail("time: invalid duration " + quoteDuration(text)); };

  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return 0;
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();

    size_t before = s.size();
    uint64_t v;
    if (!leadingInt(s, v)) return invalid();
    bool pre = s.size() != before;

    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      leadingFraction(s, f, scale);
      post = s.size() != before;
    }
    if (!pre && !post) return invalid();

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
    if (i == 0) return fail("time: missing unit in duration " + quoteDuration(text));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = unitNanos(u);
    if (unit == 0) {
      return fail("time: unknown unit " + quoteDuration(u) + " in duration " + quoteDuration(text));
    }

    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // In double precision, truncated: f / scale < 1, so the product is
      // at most one unit (3.6e12 ns), well inside uint64.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    if (v > kLimit - total) return invalid();  // total + v > 2^63, and no uint64 wrap
    total += v;
  }
  if (neg) return static_cast<int64_t>(0 - total);  // total <= 2^63: wraps to the exact negative
  if (total > kLimit - 1) return invalid();
  return static_cast<int64_t>(total);
}

Result<> ConfigDuration::UnmarshalText(std::string_view text) {
  auto parsed = parseDuration(text);
  if (!parsed) {
    ns = 0;
    return std::unexpected(parsed.error());
  }
  ns = *parsed;
  return {};
}

std::string ConfigDuration::String() const { return formatDuration(ns); }

namespace {

// Writes v's decimal digits ending just before buf[w]; returns the new start.
size_t putInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// Writes the fraction v % 10^prec ending just before buf[w], its trailing
// zeros (and then the point) dropped; leaves v / 10^prec in v.
size_t putFrac(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t putText(char* buf, size_t w, std::string_view text) {
  w -= text.size();
  text.copy(buf + w, text.size());
  return w;
}

}  // namespace

std::string formatDuration(int64_t ns) {
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);

  // Longest form: "-2562047h47m16.854775808s", 25 bytes.
  char buf[32];
  size_t w = sizeof buf;
  if (u < 1000 * 1000 * 1000) {
    int prec;
    if (u < 1000) {
      w = putText(buf, w, "ns");
      prec = 0;
    } else if (u < 1000 * 1000) {
      w = putText(buf, w, "\u00b5s");
      prec = 3;
    } else {
      w = putText(buf, w, "ms");
      prec = 6;
    }
    w = putFrac(buf, w, u, prec);
    w = putInt(buf, w, u);
  } else {
    w = putText(buf, w, "s");
    w = putFrac(buf, w, u, 9);
    w = putInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      w = putText(buf, w, "m");
      w = putInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        w = putText(buf, w, "h");
        w = putInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace tarvex
