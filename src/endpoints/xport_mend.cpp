#include "endpoints/xport_mend.hpp"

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

bool mendXMLExport(Body& body) {
  // The head, one line each in rrdtool's output: the declaration, <xport>,
  // <meta> with start, end, step, rows and columns, <legend> with one entry
  // per column, <prints> with one print each when there are any, </meta>.
  // The texts may hold anything but a quote or a line feed, so an entry
  // ends at the first "</entry>" that the next line's start follows.
  constexpr std::string_view kDeclaration = R"(<?xml version="1.0" encoding="ISO-8859-1"?>)";
  constexpr std::string_view kEncoding = "ISO-8859-1";
  constexpr std::string_view kColumns = "<columns>";
  constexpr std::string_view kLegend = "    <legend>";
  constexpr std::string_view kEntry = "      <entry>";
  constexpr std::string_view kEntryEnd = "</entry>";
  constexpr std::string_view kLegendEnd = "    </legend>";
  constexpr std::string_view kPrints = "    <prints>";
  constexpr std::string_view kPrint = "        <print>";
  constexpr std::string_view kPrintEnd = "</print>";
  constexpr std::string_view kPrintsEnd = "    </prints>";
  constexpr std::string_view kMetaEnd = "  </meta>";
  std::string_view s(body);
  if (!s.starts_with(kDeclaration)) return false;
  size_t legend = s.find(kLegend);
  if (legend == std::string_view::npos) return false;
  std::string_view meta = s.substr(0, legend);
  size_t at = meta.find(kColumns);
  if (at == std::string_view::npos) return false;
  at += kColumns.size();
  size_t columns = 0;
  size_t digits = at;
  for (; at < meta.size() && meta[at] >= '0' && meta[at] <= '9'; ++at) {
    if (at - digits > 6) return false;
    columns = columns * 10 + static_cast<size_t>(meta[at] - '0');
  }
  if (at == digits || !meta.substr(at).starts_with("</columns>") || columns == 0) return false;

  std::vector<Edit> edits;
  bool high = false;
  // The text from `from` up to the first `close` that one of the two
  // followers comes after (the second may be empty); npos when none does.
  auto textEnd = [&](size_t from, std::string_view close, std::string_view a,
                     std::string_view b) -> std::pair<size_t, bool> {
    for (size_t e = s.find(close, from); e != std::string_view::npos; e = s.find(close, e + 1)) {
      std::string_view rest = s.substr(e + close.size());
      if (rest.starts_with(a)) return {e, true};
      if (!b.empty() && rest.starts_with(b)) return {e, false};
    }
    return {std::string_view::npos, false};
  };
  auto mend = [&](size_t from, size_t end) {
    std::string out;
    if (mendXMLText(s.substr(from, end - from), out, high)) {
      edits.push_back({from, end - from, std::move(out)});
    }
  };
  size_t p = legend + kLegend.size();
  for (size_t i = 0; i < columns; ++i) {
    if (!s.substr(p).starts_with(kEntry)) return false;
    p += kEntry.size();
    bool last = i + 1 == columns;
    size_t end = textEnd(p, kEntryEnd, last ? kLegendEnd : kEntry, {}).first;
    if (end == std::string_view::npos) return false;
    mend(p, end);
    p = end + kEntryEnd.size();
  }
  p += kLegendEnd.size();
  if (s.substr(p).starts_with(kPrints)) {
    p += kPrints.size();
    for (bool more = true; more;) {
      if (!s.substr(p).starts_with(kPrint)) return false;
      p += kPrint.size();
      auto [end, another] = textEnd(p, kPrintEnd, kPrint, kPrintsEnd);
      if (end == std::string_view::npos) return false;
      mend(p, end);
      p = end + kPrintEnd.size();
      more = another;
    }
    p += kPrintsEnd.size();
  }
  if (!s.substr(p).starts_with(kMetaEnd)) return false;
  if (high) {
    edits.insert(edits.begin(), {kDeclaration.find(kEncoding), kEncoding.size(), "UTF-8"});
  }
  return apply(body, p, edits);
}

}  // namespace tarvex::endpoints
