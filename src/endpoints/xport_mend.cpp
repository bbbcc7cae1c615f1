#include "endpoints/xport_mend.hpp"

#include <span>
#include <string_view>
#include <vector>

#include "core/utf8.hpp"

namespace tarvex::endpoints {
namespace {

// One change to the head: `len` bytes at `at` replaced by `with`.
struct Edit {
  size_t at;
  size_t len;
  std::string with;
};

// Applies edits (in order, not overlapping) to body's first `head` bytes;
// the rest of body moves once, and only when the head changed length.
bool apply(Body& body, size_t head, const std::vector<Edit>& edits) {
  if (edits.empty()) return false;
  std::string out;
  out.reserve(head + 64);
  size_t from = 0;
  for (const Edit& e : edits) {
    out.append(body.view().substr(from, e.at - from));
    out += e.with;
    from = e.at + e.len;
  }
  out.append(body.view().substr(from, head - from));
  body.replace(0, head, out);
  return true;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// Whether a text needs no look at its bytes one by one: printable ASCII
// without any of `special`.
bool plainASCII(std::string_view text, std::string_view special) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80 || special.find(ch) != std::string_view::npos) return false;
  }
  return true;
}

void appendHex(std::string& out, unsigned char c) {
  constexpr char kHex[] = "0123456789abcdef";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// A JSON string's content for a text that rrdtool wrote between the quotes:
// raw (a legend), or with its backslashes doubled (a printed value). Sets
// `out` and returns true when it differs from what rrdtool wrote.
bool mendJSONText(std::string_view text, bool backslashesDoubled, std::string& out) {
  if (plainASCII(text, "\\")) return false;
  bool changed = false;
  out.reserve(text.size() + 8);
  for (size_t k = 0; k < text.size();) {
    auto c = static_cast<unsigned char>(text[k]);
    if (c == '\\') {
      out += "\\\\";
      if (backslashesDoubled && k + 1 < text.size() && text[k + 1] == '\\') {
        k += 2;
      } else {
        changed = true;
        ++k;
      }
      continue;
    }
    if (c < 0x20) {
      changed = true;
      ++k;
      switch (c) {
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += "\\u00"; appendHex(out, c);
      }
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++k;
      continue;
    }
    char32_t r;
    bool valid;
    size_t n = decodeRune(text, k, r, valid);
    if (valid) {
      out.append(text.substr(k, n));
    } else {
      appendRune(out, kReplacementChar);
      changed = true;
    }
    k += n;
  }
  return changed;
}

// Character data for a text that rrdtool wrote raw between two tags. Sets
// `out` and returns true when it differs; sets `high` when the result holds
// a byte above 0x7F.
bool mendXMLText(std::string_view text, std::string& out, bool& high) {
  if (plainASCII(text, "&<>")) return false;
  bool changed = false;
  for (size_t k = 0; k < text.size();) {
    auto c = static_cast<unsigned char>(text[k]);
    if (c >= 0x80) {
      high = true;
      char32_t r;
      bool valid;
      size_t n = decodeRune(text, k, r, valid);
      if (valid && r != 0xFFFE && r != 0xFFFF) {
        out.append(text.substr(k, n));
      } else {
        appendRune(out, kReplacementChar);
        changed = true;
      }
      k += n;
      continue;
    }
    ++k;
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>':
        if (k >= 3 && text.substr(k - 3, 2) == "]]") {
          out += "&gt;";
        } else {
          out += '>';
          continue;
        }
        break;
      case '\r': out += "&#13;"; break;
      case '\t':
      case '\n': out += static_cast<char>(c); continue;
      default:
        if (c >= 0x20) {
          out += static_cast<char>(c);
          continue;
        }
        appendRune(out, kReplacementChar);
        high = true;
    }
    changed = true;
  }
  return changed;
}

}  // namespace

bool mendJSONExport(Body& body) {
  // The head: {"about": ..., "meta": {..., "legend": [texts], "prints":
  // [{"print": text}, ...]}, and then "data". The texts hold no double quote
  // (the remote-control line cannot carry one), so each string ends at the
  // next one.
  std::string_view s(body);
  std::vector<Edit> edits;
  std::string_view key;  // the last member name read
  bool inLegend = false;
  size_t head = std::string_view::npos;
  for (size_t i = 0; i < s.size() && head == std::string_view::npos;) {
    char c = s[i];
    if (c == '"') {
      size_t end = s.find('"', i + 1);
      if (end == std::string_view::npos) return false;
      std::string_view text = s.substr(i + 1, end - i - 1);
      size_t next = skipSpace(s, end + 1);
      if (next < s.size() && s[next] == ':') {
        if (text == "data") head = i;
        key = text;
      } else if (inLegend || key == "print") {
        std::string mended;
        if (mendJSONText(text, !inLegend, mended)) {
          edits.push_back({i + 1, text.size(), std::move(mended)});
        }
      }
      i = end + 1;
      continue;
    }
    if (c == '[') {
      inLegend = key == "legend";
    } else if (c == ']' || c == '}') {
      inLegend = false;
      size_t next = skipSpace(s, i + 1);
      if (next < s.size() && s[next] == '"') edits.push_back({i + 1, 0, ","});
    } else if (c == ',') {
      size_t next = skipSpace(s, i + 1);
      if (next < s.size() && (s[next] == '}' || s[next] == ']')) edits.push_back({i, 1, ""});
    }
    ++i;
  }
  if (head == std::string_view::npos) return false;
  return apply(body, head, edits);
}

bool mendXMLExport(Body& body, std::span<const size_t> lineEnds) {
  // The head, one line each in rrdtool's output: the declaration, <xport>,
  // <meta> with start, end, step, rows and columns, <legend> with one entry
  // per column, <prints> with one print each when there are any, </meta>.
  // A text can hold anything but a line feed (the remote-control line
  // cannot carry one), markup included, so it is its line less the tags
  // around it.
  constexpr std::string_view kDeclaration = R"(<?xml version="1.0" encoding="ISO-8859-1"?>)";
  constexpr std::string_view kEncoding = "ISO-8859-1";
  constexpr std::string_view kColumns = "    <columns>";
  constexpr std::string_view kColumnsEnd = "</columns>";
  constexpr std::string_view kLegend = "    <legend>";
  constexpr std::string_view kEntry = "      <entry>";
  constexpr std::string_view kEntryEnd = "</entry>";
  constexpr std::string_view kLegendEnd = "    </legend>";
  constexpr std::string_view kPrints = "    <prints>";
  constexpr std::string_view kPrint = "        <print>";
  constexpr std::string_view kPrintEnd = "</print>";
  constexpr std::string_view kPrintsEnd = "    </prints>";
  std::string_view s(body);
  if (!s.starts_with(kDeclaration)) return false;
  // The next line and where it begins; false past the lines recorded.
  size_t li = 0;
  size_t at = 0;
  std::string_view line;
  auto next = [&] {
    size_t from = li == 0 ? 0 : lineEnds[li - 1];
    if (li >= lineEnds.size() || lineEnds[li] < from || lineEnds[li] > s.size()) return false;
    at = from;
    line = s.substr(from, lineEnds[li] - from);
    ++li;
    return true;
  };
  // The text of a line between open and close; false when the line is not
  // such a line.
  auto between = [&](std::string_view open, std::string_view close, std::string_view& text) {
    if (line.size() < open.size() + close.size() || !line.starts_with(open) ||
        !line.ends_with(close)) {
      return false;
    }
    text = line.substr(open.size(), line.size() - open.size() - close.size());
    return true;
  };

  size_t columns = 0;
  bool counted = false;
  while (next() && line != kLegend) {
    std::string_view digits;
    if (!between(kColumns, kColumnsEnd, digits)) continue;
    if (digits.empty() || digits.size() > 6) return false;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      columns = columns * 10 + static_cast<size_t>(c - '0');
    }
    counted = true;
  }
  if (line != kLegend || !counted || columns == 0) return false;

  std::vector<Edit> edits;
  bool high = false;
  auto mend = [&](std::string_view open, std::string_view text) {
    std::string out;
    if (mendXMLText(text, out, high)) {
      edits.push_back({at + open.size(), text.size(), std::move(out)});
    }
  };
  std::string_view text;
  for (size_t i = 0; i < columns; ++i) {
    if (!next() || !between(kEntry, kEntryEnd, text)) return false;
    mend(kEntry, text);
  }
  if (!next() || line != kLegendEnd || !next()) return false;
  if (line == kPrints) {
    while (next() && line != kPrintsEnd) {
      if (!between(kPrint, kPrintEnd, text)) return false;
      mend(kPrint, text);
    }
    if (line != kPrintsEnd || !next()) return false;
  }
  if (line != kXMLExportHeadEnd) return false;
  if (high) {
    edits.insert(edits.begin(), {kDeclaration.find(kEncoding), kEncoding.size(), "UTF-8"});
  }
  return apply(body, at, edits);
}

}  // namespace tarvex::endpoints
