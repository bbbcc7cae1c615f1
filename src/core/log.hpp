// The process log on standard error. Each line is "YYYY/MM/DD HH:MM:SS msg"
// in local time, written whole with a single write(2); safe from any thread.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string_view>

namespace tarvex {

// Text from outside (a request's path and parameters, what a program printed
// about them) for a log line: each control byte (0x00-0x1F, 0x7F) is written
// as \x and two lower-case hex digits, so the text can neither end the line
// and forge another nor reach a terminal as a control sequence. Every other
// byte is written as it is, so ordinary text logs unchanged.
struct Untrusted {
  std::string_view text;
};

// Writes one line; a line break is added unless the message ends with one.
void logLine(std::string_view message);

// Writes one line, then ends the process with exit status 1.
[[noreturn]] void fatalLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> f, Args&&... args) {
  fatalLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tarvex

template <>
struct fmt::formatter<tarvex::Untrusted> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }

  template <typename Context>
  auto format(const tarvex::Untrusted& u, Context& ctx) const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string_view s = u.text;
    auto out = ctx.out();
    size_t run = 0;  // start of the bytes not written yet
    for (size_t i = 0; i < s.size(); ++i) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != 0x7F) continue;
      out = std::copy(s.begin() + run, s.begin() + i, out);
      const char escaped[] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
      out = std::copy(std::begin(escaped), std::end(escaped), out);
      run = i + 1;
    }
    return std::copy(s.begin() + run, s.end(), out);
  }
};
