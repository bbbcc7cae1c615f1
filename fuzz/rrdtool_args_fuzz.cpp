// The remote-control command line (rrdtoolFmtArgs) and the %q quoting of
// its refusal (quoteQ). Input: the arguments in FuzzedDataProvider's
// random-length string form.
//
// Properties: a formatted line is the arguments joined by single spaces, one
// holding a space wrapped in single quotes (as is the last one when it ends
// in a byte that rrdtool trims from a line's end, one at most a space as a
// signed char), and one final line feed: it holds no other line feed, no
// double quote and no single quote but the wrapping ones. An argument list is refused exactly when
// an argument holds a line feed, '"' or '\'', with the message naming the first such argument. The
// %q form is valid UTF-8 without raw control bytes and reads back to the
// original bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/quote.hpp"
#include "core/utf8.hpp"
#include "fuzz_util.hpp"
#include "rrdtool/remote_control.hpp"

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void putUtf8(std::string& out, uint32_t r) { tarvex::appendRune(out, static_cast<char32_t>(r)); }

// Reads a %q text back; false on anything that is not a well-formed escape.
bool unquote(std::string_view q, std::string& out) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  q = q.substr(1, q.size() - 2);
  for (size_t i = 0; i < q.size(); ++i) {
    char c = q[i];
    if (c == '"') return false;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == q.size()) return false;
    switch (q[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x': {
        if (i + 2 >= q.size()) return false;
        int hi = hexDigit(q[i + 1]), lo = hexDigit(q[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      case 'u': {
        if (i + 4 >= q.size()) return false;
        uint32_t r = 0;
        for (size_t k = 1; k <= 4; ++k) {
          int d = hexDigit(q[i + k]);
          if (d < 0) return false;
          r = r * 16 + static_cast<uint32_t>(d);
        }
        putUtf8(out, r);
        i += 4;
        break;
      }
      default: return false;
    }
  }
  return true;
}

void checkQuote(const std::string& s) {
  std::string q = tarvex::quoteQ(s);
  FUZZ_CHECK(tarvex::fuzz::validUtf8(q), q);
  for (char c : q) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, q);
  std::string back;
  FUZZ_CHECK(unquote(q, back), q);
  FUZZ_CHECK(back == s, q);
}

// Whether args[i] goes between single quotes.
bool wrapped(const std::vector<std::string>& args, size_t i) {
  const std::string& a = args[i];
  bool trimmed = i + 1 == args.size() && !a.empty() && static_cast<signed char>(a.back()) <= ' ';
  return trimmed || a.find(' ') != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  std::vector<std::string> args;
  while (fdp.remaining_bytes() > 0 && args.size() < 32)
    args.push_back(fdp.ConsumeRandomLengthString(512));

  std::string buf = "left over";
  auto r = tarvex::rrdtool::rrdtoolFmtArgs(buf, args);

  const std::string* refused = nullptr;
  std::string want;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.find_first_of(std::string_view("\n\"'\0", 4)) != std::string::npos) {
      refused = &a;
      break;
    }
    if (i > 0) want += ' ';
    want += wrapped(args, i) ? "'" + a + "'" : a;
  }
  want += '\n';

  if (refused != nullptr) {
    FUZZ_CHECK(!r.has_value(), *refused);
    FUZZ_CHECK(r.error().message ==
                   "unable to quote " + tarvex::quoteQ(*refused) + " for rrdtool remote control",
               r.error().message);
    checkQuote(*refused);
    return 0;
  }
  FUZZ_CHECK(r.has_value(), want);
  FUZZ_CHECK(buf == want, buf);
  FUZZ_CHECK(buf.find('\n') == buf.size() - 1, buf);
  FUZZ_CHECK(buf.find('"') == std::string::npos, buf);
  size_t quotes = 0, spaced = 0;
  for (char c : buf) quotes += c == '\'';
  for (size_t i = 0; i < args.size(); ++i) spaced += wrapped(args, i);
  FUZZ_CHECK(quotes == 2 * spaced, buf);

  for (const std::string& a : args) checkQuote(a);
  return 0;
}
