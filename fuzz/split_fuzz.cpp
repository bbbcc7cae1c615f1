// The word splitter of graph and export specifications
// (SplitWords).
//
// Properties: on raw input it fails only with its two messages, and its
// words are non-empty and valid UTF-8; a text without quotes or backslashes
// splits exactly at Unicode white space. Words built from the input and
// written with single quotes, double quotes or backslashes, joined by white
// space, split back into the same words.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.hpp"
#include "endpoints/split.hpp"
#include "fuzz_util.hpp"

namespace {

// The white space list of the splitter's contract, written out again.
bool isSpace(char32_t r) {
  static const char32_t kSpaces[] = {'\t', '\n',   '\v',   '\f',   '\r',   ' ',    0x85,
                                     0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t s : kSpaces) {
    if (r == s) return true;
  }
  return r >= 0x2000 && r <= 0x200A;
}

void putUtf8(std::string& out, char32_t r) { tarvex::appendRune(out, static_cast<char32_t>(r)); }

// Characters that matter to the splitter come up often.
char32_t pickRune(FuzzedDataProvider& fdp) {
  static const char32_t kSpecial[] = {' ',    '\'',   '"', '\\', '\t', '\n', 0xA0, 0x2003,
                                      0x3000, 0xFFFD, 'a', '$',  '#',  '*',  0xE9, 0x1F600};
  if (fdp.ConsumeBool()) return kSpecial[fdp.ConsumeIntegralInRange<size_t>(0, 15)];
  char32_t r = fdp.ConsumeIntegralInRange<char32_t>(1, 0x10FFFF);
  if (r >= 0xD800 && r <= 0xDFFF) r = 'x';
  return r;
}

// One word in one of the three quoting styles.
std::string quoteWord(const std::vector<char32_t>& word, int style) {
  std::string out;
  switch (style) {
    case 0:  // single quotes; a quote closes, is escaped, and reopens
      out += '\'';
      for (char32_t r : word) {
        if (r == '\'') {
          out += "'\\''";
        } else {
          putUtf8(out, r);
        }
      }
      out += '\'';
      break;
    case 1:  // double quotes; only '"' and '\' need a backslash
      out += '"';
      for (char32_t r : word) {
        if (r == '"' || r == '\\') out += '\\';
        putUtf8(out, r);
      }
      out += '"';
      break;
    default:  // a backslash before every character
      for (char32_t r : word) {
        out += '\\';
        putUtf8(out, r);
      }
      break;
  }
  return out;
}

void checkRaw(std::string_view text) {
  auto r = tarvex::endpoints::SplitWords(text);
  if (!r) {
    FUZZ_CHECK(
        r.error().message == "No closing quotation" || r.error().message == "No escaped character",
        r.error().message);
    return;
  }
  for (const std::string& w : *r) {
    FUZZ_CHECK(!w.empty(), text);
    FUZZ_CHECK(tarvex::fuzz::validUtf8(w), text);
  }
  if (text.find_first_of("'\"\\") != std::string_view::npos) return;

  std::vector<std::string> want;
  std::string word;
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    bool valid;
    size_t n = tarvex::decodeRune(text, i, c, valid);
    if (isSpace(c)) {
      if (!word.empty()) want.push_back(word);
      word.clear();
    } else if (valid) {
      word.append(text.substr(i, n));
    } else {
      word += "\xEF\xBF\xBD";
    }
    i += n;
  }
  if (!word.empty()) want.push_back(word);
  FUZZ_CHECK(*r == want, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkRaw(std::string_view(reinterpret_cast<const char*>(data), size));

  FuzzedDataProvider fdp(data, size);
  std::vector<std::string> words;
  std::string text;
  size_t n = fdp.ConsumeIntegralInRange<size_t>(0, 8);
  for (size_t i = 0; i < n && fdp.remaining_bytes() > 0; ++i) {
    std::vector<char32_t> word(fdp.ConsumeIntegralInRange<size_t>(0, 12));
    std::string plain;
    for (char32_t& r : word) {
      r = pickRune(fdp);
      putUtf8(plain, r);
    }
    // Separators: one or more white space characters between words.
    if (i > 0 || fdp.ConsumeBool()) {
      static const char32_t kSeparators[] = {' ', '\t', '\n', 0x85, 0x2028, 0x3000};
      size_t count = fdp.ConsumeIntegralInRange<size_t>(1, 3);
      for (size_t k = 0; k < count; ++k)
        putUtf8(text, kSeparators[fdp.ConsumeIntegralInRange<size_t>(0, 5)]);
    }
    text += quoteWord(word, fdp.ConsumeIntegralInRange<int>(0, 2));
    if (!plain.empty()) words.push_back(plain);
  }
  auto r = tarvex::endpoints::SplitWords(text);
  FUZZ_CHECK(r.has_value(), text);
  FUZZ_CHECK(*r == words, text);
  return 0;
}
