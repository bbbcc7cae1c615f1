// Glob compile and match (Glob::Compile, Glob::Match). Input: the pattern,
// then up to four texts, in FuzzedDataProvider's random-length string form
// (each ends at a backslash and the byte after it; two backslashes stand for
// one).
//
// Properties: compiling succeeds exactly when a reference reader of the
// pattern rules accepts the pattern (and fails for text that is not UTF-8 or
// holds U+FFFD); matching agrees with a reference that expands the braces
// and matches each alternative by dynamic programming; a text with every
// character escaped is a pattern that matches that text alone.
#include <fuzzer/FuzzedDataProvider.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.hpp"
#include "endpoints/glob.hpp"
#include "fuzz_util.hpp"

namespace {

using tarvex::decodeRune;
using tarvex::endpoints::Glob;

constexpr char32_t kSep = '/';

struct Class {
  bool negate = false;
  bool range = false;
  char32_t lo = 0, hi = 0;
  std::u32string chars;
  bool contains(char32_t r) const {
    bool in = range ? (lo <= r && r <= hi) : chars.find(r) != std::u32string::npos;
    return in != negate;
  }
};

enum class Kind { kLit, kStar, kSuper, kOne, kClass, kOpen, kComma, kClose };
struct Token {
  Kind kind;
  char32_t ch = 0;
  int cls = -1;
};

struct Reference {
  std::vector<Token> tokens;
  std::vector<Class> classes;
};

// Reads the pattern by the rules into tokens; nothing for a pattern that
// fails to compile.
std::optional<Reference> readPattern(const std::u32string& p) {
  Reference ref;
  int depth = 0;
  size_t i = 0;
  while (i < p.size()) {
    char32_t c = p[i++];
    if (c == '{') {
      ++depth;
      ref.tokens.push_back({Kind::kOpen});
    } else if (c == ',' && depth > 0) {
      ref.tokens.push_back({Kind::kComma});
    } else if (c == '}' && depth > 0) {
      --depth;
      ref.tokens.push_back({Kind::kClose});
    } else if (c == '?') {
      ref.tokens.push_back({Kind::kOne});
    } else if (c == '*') {
      if (i < p.size() && p[i] == '*') {
        ++i;
        ref.tokens.push_back({Kind::kSuper});
      } else {
        ref.tokens.push_back({Kind::kStar});
      }
    } else if (c == '\\') {
      if (i < p.size()) ref.tokens.push_back({Kind::kLit, p[i++]});
    } else if (c == '[') {
      Class cls;
      if (i == p.size()) return std::nullopt;
      if (p[i] == '!') {
        cls.negate = true;
        if (++i == p.size()) return std::nullopt;
      }
      if (i + 1 < p.size() && p[i + 1] == '-') {
        // A range: low, "-", high, "]".
        if (i + 3 >= p.size()) return std::nullopt;
        if (p[i + 3] != ']' || p[i + 2] < p[i]) return std::nullopt;
        cls.range = true;
        cls.lo = p[i];
        cls.hi = p[i + 2];
        i += 4;
      } else {
        bool escaped = false;
        for (;;) {
          if (i == p.size()) return std::nullopt;
          char32_t d = p[i++];
          if (!escaped && d == '\\') {
            escaped = true;
            continue;
          }
          if (!escaped && d == ']') break;
          escaped = false;
          cls.chars += d;
        }
        if (cls.chars.empty()) return std::nullopt;
      }
      ref.classes.push_back(cls);
      ref.tokens.push_back({Kind::kClass, 0, static_cast<int>(ref.classes.size() - 1)});
    } else {
      ref.tokens.push_back({Kind::kLit, c});
    }
  }
  for (; depth > 0; --depth) ref.tokens.push_back({Kind::kClose});
  return ref;
}

using Flat = std::vector<Token>;
constexpr size_t kMaxAlternatives = 64;

// The brace-free alternatives of tokens[pos..] up to the Comma or Close that
// ends the current sequence; false when there would be too many.
bool expandSeq(const std::vector<Token>& t, size_t& pos, std::vector<Flat>& out) {
  out.assign(1, Flat());
  while (pos < t.size() && t[pos].kind != Kind::kComma && t[pos].kind != Kind::kClose) {
    if (t[pos].kind != Kind::kOpen) {
      for (Flat& f : out) f.push_back(t[pos]);
      ++pos;
      continue;
    }
    ++pos;
    std::vector<Flat> alts;
    for (;;) {
      std::vector<Flat> one;
      if (!expandSeq(t, pos, one)) return false;
      alts.insert(alts.end(), one.begin(), one.end());
      if (alts.size() > kMaxAlternatives) return false;
      Kind end = t[pos++].kind;  // every Open has its Close
      if (end == Kind::kClose) break;
    }
    std::vector<Flat> product;
    for (const Flat& a : out) {
      for (const Flat& b : alts) {
        Flat f = a;
        f.insert(f.end(), b.begin(), b.end());
        product.push_back(std::move(f));
        if (product.size() > kMaxAlternatives) return false;
      }
    }
    out = std::move(product);
  }
  return true;
}

bool matchFlat(const Flat& f, const std::vector<Class>& classes, const std::u32string& text) {
  const size_t n = text.size();
  // next[j]: tokens after the current one match text[j..].
  std::vector<char> next(n + 1, 0), cur(n + 1, 0);
  next[n] = 1;
  for (size_t k = f.size(); k-- > 0;) {
    const Token& tok = f[k];
    for (size_t j = n + 1; j-- > 0;) {
      bool ok = false;
      switch (tok.kind) {
        case Kind::kLit: ok = j < n && text[j] == tok.ch && next[j + 1]; break;
        case Kind::kOne: ok = j < n && text[j] != kSep && next[j + 1]; break;
        case Kind::kClass:
          ok = j < n && classes[static_cast<size_t>(tok.cls)].contains(text[j]) && next[j + 1];
          break;
        case Kind::kStar: ok = next[j] || (j < n && text[j] != kSep && cur[j + 1]); break;
        case Kind::kSuper: ok = next[j] || (j < n && cur[j + 1]); break;
        default: break;
      }
      cur[j] = ok;
    }
    next.swap(cur);
  }
  return next[0] != 0;
}

// Text as Match reads it: each invalid byte is one U+FFFD.
std::u32string runesOf(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    bool valid;
    i += decodeRune(s, i, r, valid);
    out += r;
  }
  return out;
}

// The pattern's characters; nothing when it is not UTF-8 or holds U+FFFD.
std::optional<std::u32string> patternRunes(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    bool valid;
    i += decodeRune(s, i, r, valid);
    if (!valid || r == 0xFFFD) return std::nullopt;
    out += r;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  std::string pattern = fdp.ConsumeRandomLengthString(256);
  std::vector<std::string> texts;
  for (int i = 0; i < 4 && fdp.remaining_bytes() > 0; ++i)
    texts.push_back(fdp.ConsumeRandomLengthString(256));

  auto g = Glob::Compile(pattern);
  auto runes = patternRunes(pattern);
  std::optional<Reference> ref;
  if (runes) ref = readPattern(*runes);
  FUZZ_CHECK(g.has_value() == ref.has_value(), pattern);
  if (!g) return 0;

  std::vector<Flat> alternatives;
  size_t pos = 0;
  bool expanded = runes->size() <= 96 && expandSeq(ref->tokens, pos, alternatives);
  for (const std::string& text : texts) {
    bool got = g->Match(text);
    if (!expanded) continue;
    std::u32string t = runesOf(text);
    if (t.size() > 96) continue;
    bool want = false;
    for (const Flat& f : alternatives) {
      if (matchFlat(f, ref->classes, t)) {
        want = true;
        break;
      }
    }
    FUZZ_CHECK(got == want, pattern + " ~ " + text + (got ? " matched" : " did not match"));
  }

  // Every character escaped: the pattern matches its text and nothing longer.
  for (const std::string& text : texts) {
    auto tr = patternRunes(text);
    if (!tr) continue;
    std::string escaped;
    for (size_t i = 0; i < text.size();) {
      char32_t r;
      bool valid;
      size_t n = decodeRune(text, i, r, valid);
      escaped += '\\';
      escaped.append(text, i, n);
      i += n;
    }
    auto lit = Glob::Compile(escaped);
    FUZZ_CHECK(lit.has_value(), escaped);
    FUZZ_CHECK(lit->Match(text), escaped);
    FUZZ_CHECK(!lit->Match(text + "x"), escaped);
  }
  return 0;
}
