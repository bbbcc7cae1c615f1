// The process log on standard error. Each line is "YYYY/MM/DD HH:MM:SS msg"
// in local time, written whole with a single write(2); safe from any thread.
#pragma once

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.hpp"

namespace tarvex {

// Text from outside (what a program printed, a configured path) for a log
// line: each control byte (0x00-0x1F, 0x7F) is written as \x and two
// lower-case hex digits, so the text can neither end the line and forge
// another nor reach a terminal as a control sequence. Every other byte is
// written as it is, so ordinary text logs unchanged.
struct Untrusted {
  std::string_view text;
};

// Text that came with a request (its method, its path): written as
// Untrusted text is, and each backslash and space as \x5c and \x20 too, so
// that it can plant no field of its own (" status=200") and an escape it
// holds reads apart from one the log wrote.
struct RequestText {
  std::string_view text;
};

// Words that came with a request as a list, "[" + the words separated by
// single spaces + "]", each word written as RequestText is, and its bytes
// that are not valid UTF-8 as \x and two hex digits too.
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

// What is written escaped, beyond the control bytes.
enum class Escape { controls, request, requestWords };

// The byte classes of escaping: written as it is, always escaped, escaped
// in request text, or the first byte of a sequence (checked in words).
inline constexpr unsigned char kKeep = 0, kControl = 1, kRequest = 2, kMultibyte = 3;

constexpr std::array<unsigned char, 256> byteClasses() {
  std::array<unsigned char, 256> t{};
  for (size_t c = 0; c < 0x20; ++c) t[c] = kControl;
  t[0x7F] = kControl;
  t[' '] = kRequest;
  t['\\'] = kRequest;
  for (size_t c = 0x80; c < 0x100; ++c) t[c] = kMultibyte;
  return t;
}
inline constexpr std::array<unsigned char, 256> kByteClass = byteClasses();

// The length of the valid UTF-8 sequence at p (before end), 0 when the byte
// there starts none.
inline size_t validSequence(const char* p, const char* end) {
  char32_t r;
  bool valid;
  size_t n = decodeRune(std::string_view(p, static_cast<size_t>(end - p)), 0, r, valid);
  return valid ? n : 0;
}

template <Escape E, typename Out>
Out escapeTo(std::string_view text, Out out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* p = text.data();
  const char* end = p + text.size();
  const char* run = p;  // the bytes not written yet begin here
  while (p != end) {
    unsigned char cls = kByteClass[static_cast<unsigned char>(*p)];
    if (cls == kKeep || (E == Escape::controls && cls != kControl)) {
      ++p;
      continue;
    }
    if (cls == kMultibyte) {
      size_t n = E == Escape::requestWords ? validSequence(p, end) : 1;
      if (n != 0) {
        p += n;
        continue;
      }
    }
    auto c = static_cast<unsigned char>(*p);
    out = fmt::detail::copy_str<char>(run, p, out);
    const char escaped[] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    out = fmt::detail::copy_str<char>(escaped, escaped + 4, out);
    run = ++p;
  }
  // Runs go in whole, not a byte at a time.
  return fmt::detail::copy_str<char>(run, end, out);
}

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
    using tarvex::log_detail::Escape;
    return tarvex::log_detail::escapeTo<Escape::controls>(u.text, ctx.out());
  }
};

template <>
struct fmt::formatter<tarvex::RequestText> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Context>
  auto format(const tarvex::RequestText& t, Context& ctx) const {
    using tarvex::log_detail::Escape;
    return tarvex::log_detail::escapeTo<Escape::request>(t.text, ctx.out());
  }
};

template <>
struct fmt::formatter<tarvex::UntrustedWords> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Context>
  auto format(const tarvex::UntrustedWords& w, Context& ctx) const {
    using tarvex::log_detail::Escape;
    auto out = ctx.out();
    *out++ = '[';
    bool first = true;
    for (const std::string& word : w.words) {
      if (!first) *out++ = ' ';
      first = false;
      out = tarvex::log_detail::escapeTo<Escape::requestWords>(word, out);
    }
    *out++ = ']';
    return out;
  }
};
