// Helpers shared by the fuzz targets: a property check that reports the
// broken property and aborts (libFuzzer then saves the input), and small
// independent reference helpers. Meant for the single fuzzing thread.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tarvex::fuzz {

// Where failed checks are reported; a target that silences standard error
// while the code under test runs points this at a copy of it.
inline int& reportFd() {
  static int fd = STDERR_FILENO;
  return fd;
}

// Writes the text with every byte outside printable ASCII as \xNN.
inline std::string printable(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += ch;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

[[noreturn]] inline void checkFailed(const char* cond, const char* file, int line,
                                     std::string_view detail) {
  std::string msg =
      std::string("fuzz check failed: ") + cond + " at " + file + ":" + std::to_string(line) + "\n";
  if (!detail.empty()) msg += "  " + printable(detail) + "\n";
  (void)!::write(reportFd(), msg.data(), msg.size());
  std::abort();
}

// FUZZ_CHECK(cond) or FUZZ_CHECK(cond, detail): detail is a text shown,
// made printable, when the check fails.
#define FUZZ_CHECK(cond, ...)                                                                \
  do {                                                                                       \
    if (!(cond))                                                                             \
      ::tarvex::fuzz::checkFailed(#cond, __FILE__, __LINE__, std::string_view{__VA_ARGS__}); \
  } while (0)

// Strict UTF-8 check (shortest forms, no surrogates, at most U+10FFFF),
// written apart from the project's decoders.
inline bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace tarvex::fuzz
