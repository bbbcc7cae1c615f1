/*
 * Walks the text once, left to right, and answers whether it parses as a single JSON value,
 * building nothing. The methods share one cursor, i_, which each moves past what it accepts.
 * value() picks a branch from the next character, and container() calls back into value() for
 * nested content. The first false travels straight up to valid(), so the cursor is not put back
 * after a failure.
 */
#include "support/json_checker.hpp"

#include <cctype>

namespace tarvex::testsupport {
namespace {

// A recursive-descent reader of the RFC 8259 grammar that only says yes or no.
class JSONChecker {
 public:
  explicit JSONChecker(std::string_view s) : s_(s) {}
  bool valid() {
    ws();
    if (!value()) return false;
    ws();
    // Anything left over is an error: for "1 2" the cursor stops at 2 of 3.
    return i_ == s_.size();
  }

 private:
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  bool lit(std::string_view w) {
    // i_ never passes the size, so substr cannot throw; near the end it returns a shorter piece,
    // which compares unequal.
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool value() {
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '{') return container('}', true);
    if (c == '[') return container(']', false);
    if (c == '"') return string();
    if (c == 't') return lit("true");
    if (c == 'f') return lit("false");
    if (c == 'n') return lit("null");
    return number();
  }
  bool container(char close, bool object) {
    ++i_;
    ws();
    // The empty container is settled here, since the loop below demands a member.
    if (i_ < s_.size() && s_[i_] == close) return ++i_, true;
    for (;;) {
      ws();
      if (object) {
        if (!string()) return false;
        ws();
        if (!lit(":")) return false;
        ws();
      }
      if (!value()) return false;
      ws();
      if (i_ < s_.size() && s_[i_] == ',') {
        // Going round again makes a member compulsory after a comma: in "[1,]" the bracket reaches
        // number(), which finds no digit and fails.
        ++i_;
        continue;
      }
      return lit(std::string_view(&close, 1));
    }
  }
  bool string() {
    if (!lit("\"")) return false;
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (i_ >= s_.size()) return false;
        // Taking the escaped character here keeps \" from ending the string.
        char e = s_[i_++];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k, ++i_) {
            if (i_ >= s_.size() || !isxdigit(static_cast<unsigned char>(s_[i_]))) return false;
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
      }
    }
    return false;
  }
  bool number() {
    size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    auto digits = [&] {
      size_t b = i_;
      while (i_ < s_.size() && isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
      return i_ > b;
    };
    if (!digits()) return false;
    // The comma expression steps over the point first and then requires a digit, so "1.5" passes
    // and "1." fails.
    if (i_ < s_.size() && s_[i_] == '.' && (++i_, !digits())) return false;
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    return i_ > start;
  }
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

bool isJson(std::string_view text) { return JSONChecker(text).valid(); }

}  // namespace tarvex::testsupport
