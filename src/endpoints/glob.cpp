/*
 * Compiles a glob pattern into a small program and runs it over a text with a set of live
 * positions. GlobCompiler first turns the pattern into code points, then emits instructions
 * straight into the Glob it was handed, patching jump targets as alternatives and braces end.
 * Match starts from what position 0 leads to and, for each character, advances the positions whose
 * instruction accepts it. Splits and jumps are followed while a position is being added, so the
 * lists hold only consuming instructions and kMatch.
 */
#include "endpoints/glob.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "core/utf8.hpp"

namespace tarvex::endpoints {

bool Glob::Class::contains(char32_t r) const {
  // The separator gets no special treatment in a class, so "[!x]" accepts '/'.
  bool in = range ? (r >= lo && r <= hi) : chars.find(r) != std::u32string::npos;
  return in != negate;
}

// kMatch falls under the default and takes no character. A position that reaches the end of the
// program too early therefore dies on the next character, which is why "abc" does not match
// "abcd".
bool Glob::consumes(const Inst& in, char32_t r) const {
  switch (in.op) {
    case Op::kChar: return r == in.ch;
    case Op::kAnyButSep: return r != separator_;
    case Op::kAnyChar: return true;
    case Op::kClass: return classes_[static_cast<size_t>(in.x)].contains(r);
    default: return false;
  }
}

// Reads a pattern and emits its matching program in the same pass, so that
// neither compiling nor destroying needs recursion, however deeply braces
// nest.
class GlobCompiler {
 public:
  GlobCompiler(std::string_view pattern, Glob& g) : glob_(g) {
    for (size_t i = 0; i < pattern.size();) {
      char32_t r;
      bool valid;
      size_t n = decodeRune(pattern, i, r, valid);
      // Reading stops here without failing yet. The part before the bad character is still
      // compiled, so an earlier syntax error is the one reported: "[z-a]\xff" complains about the
      // range.
      if (!valid || r == kReplacementChar) {
        unreadable_ = runes_.size();
        break;
      }
      runes_.push_back(r);
      i += n;
    }
  }

  Result<> compile() {
    // Open braces, innermost last: the split in front of the current
    // alternative, and the jumps that leave the earlier ones.
    struct Braces {
      size_t split;
      std::vector<size_t> exits;
    };
    std::vector<Braces> open;
    auto& prog = glob_.prog_;
    auto emit = [&](Glob::Inst in) {
      prog.push_back(in);
      return prog.size() - 1;
    };
    // here() is read before the push, so here() + 1 is the instruction after the split. The second
    // target stays 0 until a ',' fills it in or close() replaces the whole split.
    auto startAlternative = [&](Braces& b) {
      b.split = emit({Glob::Op::kSplit, 0, here() + 1, 0});
    };
    // Example: "{a,b}" becomes 0 split(1,3), 1 'a', 2 jump 5, 3 jump 4, 4 'b', 5 match. Closing
    // turns the split at 3 into a jump, as no further alternative follows, and points the exit at
    // 2 behind the group.
    auto close = [&] {
      Braces& b = open.back();
      // The last alternative is entered unconditionally.
      prog[b.split] = {Glob::Op::kJump, 0, static_cast<int>(b.split) + 1};
      for (size_t j : b.exits) prog[j].x = here();
      open.pop_back();
    };
    for (;;) {
      auto r = read();
      if (!r) return std::unexpected(r.error());
      if (!*r) break;
      char32_t c = **r;
      if (c == '{') {
        open.push_back({});
        startAlternative(open.back());
      } else if (c == ',' && !open.empty()) {
        Braces& b = open.back();
        // The exit jump has to be emitted before here() is read; otherwise the split would lead to
        // that jump and skip the next alternative.
        b.exits.push_back(emit({Glob::Op::kJump}));
        prog[b.split].y = here();
        startAlternative(b);
      } else if (c == '}' && !open.empty()) {
        close();
      } else if (c == '[') {
        auto cls = parseClass();
        if (!cls) return std::unexpected(cls.error());
        emit({Glob::Op::kClass, 0, *cls});
      } else if (c == '?') {
        emit({Glob::Op::kAnyButSep});
      } else if (c == '*') {
        auto n = peek();
        if (!n) return std::unexpected(n.error());
        // Stars are paired from the left, so "***" is "**" followed by "*".
        bool super = *n && **n == '*';
        if (super) ++pos_;
        // L: split(L+1, L+3); L+1: consume; L+2: jump L; L+3: ...
        int l = here();
        emit({Glob::Op::kSplit, 0, l + 1, l + 3});
        emit({super ? Glob::Op::kAnyChar : Glob::Op::kAnyButSep});
        emit({Glob::Op::kJump, 0, l});
      } else if (c == '\\') {
        auto n = read();
        if (!n) return std::unexpected(n.error());
        // A backslash that ends the pattern quotes nothing and is dropped: "a\" matches "a".
        if (*n) emit({Glob::Op::kChar, **n});
      } else {
        emit({Glob::Op::kChar, c});
      }
    }
    while (!open.empty()) close();  // braces left open end with the pattern
    emit({Glob::Op::kMatch});
    // Sized after the last emit, because Match indexes marks by program position. Zero is free to
    // mean "not seen", since Match raises step_ before using it.
    glob_.mark_.assign(prog.size(), 0);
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
    // At the end of input read() does not advance, so there is nothing to step back over.
    if (r && *r) --pos_;
    return r;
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
    // Only a '-' in second place makes a range; "[ab-]" and "[-a]" are lists. Both ends of a range
    // are taken literally, so a backslash does not quote there and a ']' can be the upper end.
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
      // Stepping back lets the loop apply its rules for ']' and '\' to the first character too:
      // "[]" ends up empty, while "[\]]" holds ']'.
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
  // All program positions alive after the text read so far; mark_ keeps a
  // position from being added twice in one step.
  auto& current = current_;
  auto& next = next_;
  auto& stack = stack_;
  current.clear();
  // Follows splits and jumps from `start` and lists the other instructions they reach. The mark
  // admits a position once per step, which bounds the work per character by the program size.
  auto add = [&](std::vector<int>& list, int start) {
    stack.push_back(start);
    while (!stack.empty()) {
      int pc = stack.back();
      stack.pop_back();
      size_t& m = mark_[static_cast<size_t>(pc)];
      if (m == step_) continue;
      m = step_;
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
  // A new step number voids all old marks without clearing mark_. It must rise before a list is
  // filled, or positions marked for the previous list would be skipped.
  ++step_;
  add(current, 0);
  for (size_t i = 0; i < text.size() && !current.empty();) {
    char32_t r;
    bool valid;
    i += decodeRune(text, i, r, valid);
    ++step_;
    next.clear();
    for (int pc : current) {
      // pc + 1 exists, because the program ends with kMatch and that consumes nothing.
      if (consumes(prog_[static_cast<size_t>(pc)], r)) add(next, pc + 1);
    }
    current.swap(next);
  }
  // With an empty text the loop above never runs, and the positions reached from 0 alone decide:
  // "**" matches "", "?" does not.
  for (int pc : current) {
    if (prog_[static_cast<size_t>(pc)].op == Op::kMatch) return true;
  }
  return false;
}

}  // namespace tarvex::endpoints
