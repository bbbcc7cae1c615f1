#include "endpoints/glob.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "endpoints/utf8.hpp"

namespace tarvex::endpoints {

bool Glob::Class::contains(char32_t r) const {
  bool in = range ? (r >= lo && r <= hi) : chars.find(r) != std::u32string::npos;
  return in != negate;
}

bool Glob::consumes(const Inst& in, char32_t r) const {
  switch (in.op) {
    case Op::kChar: return r == in.ch;
    case Op::kAnyButSep: return r != separator_;
    case Op::kAnyChar: return true;
    case Op::kClass: return classes_[static_cast<size_t>(in.x)].contains(r);
    default: return false;
  }
}

namespace {

// One element of a parsed pattern.
struct Node {
  enum class Kind { kChar, kSingle, kAny, kSuper, kClass, kAlternatives } kind;
  char32_t ch = 0;
  int cls = 0;
  std::vector<std::vector<Node>> alternatives;
};

}  // namespace

// Parses a pattern into nodes and emits the matching program.
class GlobCompiler {
 public:
  GlobCompiler(std::string_view pattern, Glob& g) : glob_(g) {
    for (size_t i = 0; i < pattern.size();) {
      char32_t r;
      bool valid;
      size_t n = decodeRune(pattern, i, r, valid);
      if (!valid || r == kReplacementChar) {
        unreadable_ = runes_.size();
        break;
      }
      runes_.push_back(r);
      i += n;
    }
  }

  Result<> compile() {
    auto top = parse();
    if (!top) return std::unexpected(top.error());
    emitSeq(*top);
    glob_.prog_.push_back({Glob::Op::kMatch});
    return {};
  }

 private:
  // The next character: a value, end of input (nullopt), or an error when
  // it cannot be read.
  Result<std::optional<char32_t>> read() {
    if (unreadable_ && pos_ == *unreadable_) return fail("could not read rune");
    if (pos_ >= runes_.size()) return std::optional<char32_t>();
    return std::optional<char32_t>(runes_[pos_++]);
  }
  Result<std::optional<char32_t>> peek() {
    auto r = read();
    if (r && *r) --pos_;
    return r;
  }

  Result<std::vector<Node>> parse() {
    // Open braces: each holds the alternatives read so far; the top-level
    // sequence is the outermost element.
    std::vector<std::vector<std::vector<Node>>> stack(1);
    stack[0].emplace_back();
    auto current = [&]() -> std::vector<Node>& { return stack.back().back(); };
    for (;;) {
      auto r = read();
      if (!r) return std::unexpected(r.error());
      if (!*r) break;
      char32_t c = **r;
      bool inBraces = stack.size() > 1;
      if (c == '{') {
        stack.emplace_back();
        stack.back().emplace_back();
      } else if (c == ',' && inBraces) {
        stack.back().emplace_back();
      } else if (c == '}' && inBraces) {
        closeBraces(stack);
      } else if (c == '[') {
        auto cls = parseClass();
        if (!cls) return std::unexpected(cls.error());
        current().push_back(Node{Node::Kind::kClass, 0, *cls, {}});
      } else if (c == '?') {
        current().push_back(Node{Node::Kind::kSingle});
      } else if (c == '*') {
        auto n = peek();
        if (!n) return std::unexpected(n.error());
        if (*n && **n == '*') {
          ++pos_;
          current().push_back(Node{Node::Kind::kSuper});
        } else {
          current().push_back(Node{Node::Kind::kAny});
        }
      } else if (c == '\\') {
        auto n = read();
        if (!n) return std::unexpected(n.error());
        if (*n) current().push_back(Node{Node::Kind::kChar, **n});
      } else {
        current().push_back(Node{Node::Kind::kChar, c});
      }
    }
    while (stack.size() > 1) closeBraces(stack);
    return std::move(stack[0][0]);
  }

  static void closeBraces(std::vector<std::vector<std::vector<Node>>>& stack) {
    Node alt{Node::Kind::kAlternatives};
    alt.alternatives = std::move(stack.back());
    stack.pop_back();
    stack.back().back().push_back(std::move(alt));
  }

  // After '['; returns the index of the new class.
  Result<int> parseClass() {
    Glob::Class cls;
    auto r = read();
    if (!r) return std::unexpected(r.error());
    if (!*r) return fail("unexpected end of input");
    if (**r == '!') {
      cls.negate = true;
      r = read();
      if (!r) return std::unexpected(r.error());
      if (!*r) return fail("unexpected end of input");
    }
    char32_t first = **r;
    auto n = peek();
    if (!n) return std::unexpected(n.error());
    if (*n && **n == '-') {
      ++pos_;
      auto hi = read();
      if (!hi) return std::unexpected(hi.error());
      if (!*hi) return fail("unexpected end of input");
      auto close = read();
      if (!close) return std::unexpected(close.error());
      if (!*close) return fail("unexpected end of input");
      if (**close != ']') return fail("expected close range character");
      if (**hi < first) {
        std::string h, l;
        appendRune(h, **hi);
        appendRune(l, first);
        return fail(fmt::format("hi character '{}' should be greater than lo '{}'", h, l));
      }
      cls.range = true;
      cls.lo = first;
      cls.hi = **hi;
    } else {
      --pos_;  // the first character belongs to the list
      bool escaped = false;
      for (;;) {
        auto c = read();
        if (!c) return std::unexpected(c.error());
        if (!*c) return fail("unexpected end of input");
        if (!escaped && **c == '\\') {
          escaped = true;
          continue;
        }
        if (!escaped && **c == ']') break;
        escaped = false;
        cls.chars += **c;
      }
      if (cls.chars.empty()) return fail("could not parse range");
    }
    glob_.classes_.push_back(std::move(cls));
    return static_cast<int>(glob_.classes_.size() - 1);
  }

  int here() const { return static_cast<int>(glob_.prog_.size()); }

  void emitLoop(Glob::Op op) {
    // L: split(L+1, L+3); L+1: consume; L+2: jump L; L+3: ...
    int l = here();
    glob_.prog_.push_back({Glob::Op::kSplit, 0, l + 1, l + 3});
    glob_.prog_.push_back({op});
    glob_.prog_.push_back({Glob::Op::kJump, 0, l});
  }

  void emitSeq(const std::vector<Node>& seq) {
    for (const Node& n : seq) {
      switch (n.kind) {
        case Node::Kind::kChar: glob_.prog_.push_back({Glob::Op::kChar, n.ch}); break;
        case Node::Kind::kSingle: glob_.prog_.push_back({Glob::Op::kAnyButSep}); break;
        case Node::Kind::kAny: emitLoop(Glob::Op::kAnyButSep); break;
        case Node::Kind::kSuper: emitLoop(Glob::Op::kAnyChar); break;
        case Node::Kind::kClass: glob_.prog_.push_back({Glob::Op::kClass, 0, n.cls}); break;
        case Node::Kind::kAlternatives: {
          // split(a1, next); a1...; jump end; next: split(a2, next2) ... last alternative; end:
          std::vector<size_t> jumps;
          for (size_t i = 0; i < n.alternatives.size(); ++i) {
            bool last = i + 1 == n.alternatives.size();
            size_t split = glob_.prog_.size();
            if (!last) glob_.prog_.push_back({Glob::Op::kSplit, 0, here() + 1, 0});
            emitSeq(n.alternatives[i]);
            if (!last) {
              jumps.push_back(glob_.prog_.size());
              glob_.prog_.push_back({Glob::Op::kJump});
              glob_.prog_[split].y = here();
            }
          }
          for (size_t j : jumps) glob_.prog_[j].x = here();
          break;
        }
      }
    }
  }

  Glob& glob_;
  std::vector<char32_t> runes_;
  std::optional<size_t> unreadable_;  // index in runes_ of an unreadable character
  size_t pos_ = 0;
};

Result<Glob> Glob::Compile(std::string_view pattern, char32_t separator) {
  Glob g;
  g.separator_ = separator;
  GlobCompiler c(pattern, g);
  auto ok = c.compile();
  if (!ok) return std::unexpected(ok.error());
  return g;
}

bool Glob::Match(std::string_view text) const {
  // All program positions alive after the text read so far; `mark` keeps a
  // position from being added twice in one step.
  const size_t n = prog_.size();
  std::vector<int> current, next, stack;
  std::vector<size_t> mark(n, 0);
  current.reserve(n);
  next.reserve(n);
  size_t step = 1;
  auto add = [&](std::vector<int>& list, int start) {
    stack.push_back(start);
    while (!stack.empty()) {
      int pc = stack.back();
      stack.pop_back();
      if (mark[static_cast<size_t>(pc)] == step) continue;
      mark[static_cast<size_t>(pc)] = step;
      const Inst& in = prog_[static_cast<size_t>(pc)];
      if (in.op == Op::kSplit) {
        stack.push_back(in.y);
        stack.push_back(in.x);
      } else if (in.op == Op::kJump) {
        stack.push_back(in.x);
      } else {
        list.push_back(pc);
      }
    }
  };
  add(current, 0);
  for (size_t i = 0; i < text.size() && !current.empty();) {
    char32_t r;
    bool valid;
    i += decodeRune(text, i, r, valid);
    ++step;
    next.clear();
    for (int pc : current) {
      if (consumes(prog_[static_cast<size_t>(pc)], r)) add(next, pc + 1);
    }
    current.swap(next);
  }
  for (int pc : current) {
    if (prog_[static_cast<size_t>(pc)].op == Op::kMatch) return true;
  }
  return false;
}

}  // namespace tarvex::endpoints
