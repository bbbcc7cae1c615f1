// Glob patterns over metric texts. `*` matches a run without the separator,
// `**` any run, `?` one character but the separator, [..] one character of a
// list or range (! inverts), {a,b} alternatives (nesting allowed), \ quotes.
// A compiled Glob belongs to one thread at a time (Match reuses scratch
// space kept in it). Compiling and matching use no recursion; matching
// simulates all pattern positions at once, so its cost is at most
// (text length) x (pattern size), never exponential.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tarvex::endpoints {

class Glob final {
 public:
  // Compiles `pattern`. Errors: "unexpected end of input" (a class left
  // open), "expected close range character" (a range followed by anything but
  // ']'), "could not parse range" (an empty class), "hi character '%s' should
  // be greater than lo '%s'", "could not read rune" (bytes that are not
  // UTF-8, or U+FFFD itself).
  static Result<Glob> Compile(std::string_view pattern, char32_t separator = '/');

  // True when the whole of `text` matches. Bytes that are not valid UTF-8
  // read as U+FFFD, one per byte.
  bool Match(std::string_view text) const;

 private:
  enum class Op : unsigned char { kChar, kAnyButSep, kAnyChar, kClass, kSplit, kJump, kMatch };
  struct Inst {
    Op op;
    char32_t ch = 0;  // kChar
    int x = 0;        // kSplit, kJump: target; kClass: class index
    int y = 0;        // kSplit: second target
  };
  struct Class {
    bool negate = false;
    bool range = false;
    char32_t lo = 0, hi = 0;  // range
    std::u32string chars;     // list
    bool contains(char32_t r) const;
  };
  friend class GlobCompiler;

  Glob() = default;
  bool consumes(const Inst& in, char32_t r) const;

  char32_t separator_ = '/';
  std::vector<Inst> prog_;
  std::vector<Class> classes_;
  // Match's scratch space: positions alive now and next, the closure's work
  // stack, and per position the step that last added it.
  mutable std::vector<int> current_, next_, stack_;
  mutable std::vector<size_t> mark_;
  mutable size_t step_ = 0;
};

}  // namespace tarvex::endpoints
