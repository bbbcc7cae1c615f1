// The process log on standard error. Each line is "YYYY/MM/DD HH:MM:SS msg"
// in local time, written whole with a single write(2); safe from any thread.
#pragma once

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex {

// Text from outside (a request's path and parameters, what a program printed
// about them) for a log line: each control byte (0x00-0x1F, 0x7F) is written
// as \x and two lower-case hex digits, so the text can neither end the line
// and forge another nor reach a terminal as a control sequence. Every other
// byte is written as it is, so ordinary text logs unchanged.
struct Untrusted {
  std::string_view text;
};

// Words from outside as a list, "[" + the words separated by single spaces +
// "]", each word's control bytes written as Untrusted writes them.
struct UntrustedWords {
  const std::vector<std::string>& words;
};

// Writes one line; a line break is added unless the message ends with one.
void logLine(std::string_view message);

// Writes one line, then ends the process with exit status 1.
[[noreturn]] void fatalLine(std::string_view message);

// While a thread defers its lines (an event loop does, between two of its
// waits), its lines of at most PIPE_BUF bytes gather in order and go out
// together at flushLines(), in writes of whole lines of at most PIPE_BUF
// bytes each; a longer line goes out at once, after those gathered. Many
// requests' lines then cost one write, where each write to a shared file
// serialises the threads. Whoever defers flushes before anything outside
// can see what a gathered line tells of: an answer sent, a command given to
// a child. Ending the deferral flushes.
void deferLines(bool on);
void flushLines();
// Whether this thread holds gathered lines not yet written.
bool linesGathered();

namespace log_detail {
// This thread's line buffer, emptied, with the stamp in front: a line is
// formatted behind it and written from it, with no allocation once warm.
fmt::memory_buffer& startLine();
// Ends the line begun by startLine() (a line break unless it ends with one)
// and writes it.
void endLine(fmt::memory_buffer& line);
}  // namespace log_detail

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  fmt::memory_buffer& line = log_detail::startLine();
  fmt::format_to(fmt::appender(line), f, std::forward<Args>(args)...);
  log_detail::endLine(line);
}

// logf with a format compiled ahead (FMT_COMPILE): for the lines of every
// request.
template <typename S, typename... Args>
void logCompiled(const S& f, Args&&... args) {
  fmt::memory_buffer& line = log_detail::startLine();
  fmt::format_to(fmt::appender(line), f, std::forward<Args>(args)...);
  log_detail::endLine(line);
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
    const char* p = u.text.data();
    const char* end = p + u.text.size();
    auto out = ctx.out();
    const char* run = p;  // the bytes not written yet begin here
    for (; p != end; ++p) {
      auto c = static_cast<unsigned char>(*p);
      if (c >= 0x20 && c != 0x7F) continue;
      out = fmt::detail::copy_str<char>(run, p, out);
      const char escaped[] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
      out = fmt::detail::copy_str<char>(escaped, escaped + 4, out);
      run = p + 1;
    }
    // Runs go in whole, not a byte at a time.
    return fmt::detail::copy_str<char>(run, end, out);
  }
};

template <>
struct fmt::formatter<tarvex::UntrustedWords> : fmt::formatter<tarvex::Untrusted> {
  template <typename Context>
  auto format(const tarvex::UntrustedWords& w, Context& ctx) const {
    auto out = ctx.out();
    *out++ = '[';
    bool first = true;
    for (const std::string& word : w.words) {
      if (!first) *out++ = ' ';
      first = false;
      ctx.advance_to(out);
      out = fmt::formatter<tarvex::Untrusted>::format(tarvex::Untrusted{word}, ctx);
    }
    *out++ = ']';
    return out;
  }
};
