/*
 * Cuts a specification into words with a machine of three states: plain, single-quoted and
 * double-quoted. SplitWords alternates between taking a run of ASCII bytes that mean nothing
 * special in the current state and decoding one character that may change the state, end a word or
 * need replacing. parameterWords puts the kind of specification into the error texts.
 */
#include "endpoints/split.hpp"

#include "core/utf8.hpp"

namespace tarvex::endpoints {

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {

// Reads the text one character at a time; invalid bytes read as U+FFFD.
class RuneReader {
 public:
  explicit RuneReader(std::string_view text) : text_(text) {}

  bool done() const { return pos_ >= text_.size(); }

  // The ASCII bytes from here on that `plain` accepts, taken at once: the
  // bulk of a specification, which needs no decoding.
  template <typename Plain>
  std::string_view run(Plain plain) {
    size_t from = pos_;
    while (pos_ < text_.size()) {
      auto c = static_cast<unsigned char>(text_[pos_]);
      // Bytes from 0x80 up are left to next(), because they may belong to a white space character
      // (U+00A0 is C2 A0) or be invalid.
      if (c >= 0x80 || !plain(c)) break;
      ++pos_;
    }
    return text_.substr(from, pos_ - from);
  }

  // The next character; `bytes` receives its UTF-8 form as it is to be
  // written into a word (U+FFFD for an invalid byte).
  char32_t next(std::string_view& bytes) {
    char32_t r;
    bool valid;
    size_t n = decodeRune(text_, pos_, r, valid);
    bytes = valid ? text_.substr(pos_, n) : std::string_view("\xEF\xBF\xBD");
    pos_ += n;
    return r;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

Result<std::vector<std::string>> SplitWords(std::string_view spec) {
  enum class State { kPlain, kSingle, kDouble };
  std::vector<std::string> words;
  std::string word;
  State state = State::kPlain;
  RuneReader in(spec);
  std::string_view bytes;
  // The bytes each state takes as they are.
  auto plain = [](unsigned char c) { return c > ' ' && c != '\'' && c != '"' && c != '\\'; };
  auto single = [](unsigned char c) { return c != '\''; };
  auto dbl = [](unsigned char c) { return c != '"' && c != '\\'; };
  while (!in.done()) {
    switch (state) {
      case State::kPlain: word += in.run(plain); break;
      case State::kSingle: word += in.run(single); break;
      case State::kDouble: word += in.run(dbl); break;
    }
    if (in.done()) break;
    // The character the run stopped at. In the plain state it need not be special: control
    // characters such as 0x01 and non-ASCII letters land here too and are kept by the last branch.
    char32_t r = in.next(bytes);
    switch (state) {
      case State::kPlain:
        if (isUnicodeSpace(r)) {
          if (!word.empty()) words.push_back(std::move(word));
          // A moved-from string has unspecified content, so it is emptied before the next word.
          word.clear();
        } else if (r == '\'') {
          // A quote does not end the word: DEF:a='x y':b gives the single word DEF:a=x y:b.
          state = State::kSingle;
        } else if (r == '"') {
          state = State::kDouble;
        } else if (r == '\\') {
          if (in.done()) return fail("No escaped character");
          in.next(bytes);
          word += bytes;
        } else {
          word += bytes;
        }
        break;
      case State::kSingle:
        if (r == '\'') {
          state = State::kPlain;
        } else {
          word += bytes;
        }
        break;
      case State::kDouble:
        if (r == '"') {
          state = State::kPlain;
        } else if (r == '\\') {
          if (in.done()) return fail("No escaped character");
          char32_t e = in.next(bytes);
          if (e != '"' && e != '\\') word += '\\';
          word += bytes;
        } else {
          word += bytes;
        }
        break;
    }
  }
  if (state != State::kPlain) return fail("No closing quotation");
  // The last word may have no white space after it, so the loop has not pushed it yet.
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

Result<std::vector<std::string>> parameterWords(std::string_view spec, std::string_view kind) {
  if (spec.empty()) return fail("empty " + std::string(kind) + " specification");
  auto words = SplitWords(spec);
  if (!words) {
    return std::unexpected(words.error().wrap("unable to perform arg splitting on " +
                                              std::string(kind) + " specification"));
  }
  return words;
}

}  // namespace tarvex::endpoints
