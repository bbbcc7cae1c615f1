// The mend of rrdtool's export output (mendJSONExport, mendXMLExport).
// Input: raw bytes as a whole output, then legends and printed values in
// FuzzedDataProvider's random-length string form.
//
// Properties: on any output the mend ends, and when it reports no change
// the output is as it was. An output that rrdtool would write for the given
// texts, mended with the ends of its lines, (any bytes but a line feed and the two quotes, which
// the remote-control line cannot carry) is mended into one that a strict reader accepts: JSON by
// the RFC 8259 grammar, XML text with no markup character unescaped and only characters XML holds.
// Its texts read back as the ones given, with U+FFFD for each byte that is not part of valid UTF-8
// (and, in XML, for control bytes and U+FFFE/U+FFFF).
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.hpp"
#include "endpoints/xport_mend.hpp"
#include "endpoints/xport_test_util.hpp"
#include "fuzz_util.hpp"

namespace {

using tarvex::endpoints::testing::Texts;
const std::string kFFFD = "\xEF\xBF\xBD";

// The text as an answer can hold it: bytes that are not valid UTF-8 (and,
// for XML, characters XML cannot hold) as U+FFFD.
std::string expected(std::string_view t, bool xml) {
  std::string out;
  for (size_t i = 0; i < t.size();) {
    char32_t r;
    bool valid;
    size_t n = tarvex::decodeRune(t, i, r, valid);
    bool holdable =
        valid && (!xml || ((r >= 0x20 || r == '\t' || r == '\r') && r != 0xFFFE && r != 0xFFFF));
    out += holdable ? std::string(t.substr(i, n)) : kFFFD;
    i += n;
  }
  return out;
}

// A strict JSON reader of the grammar that collects the strings of the
// "legend" array and the "print" members.
class JSONReader {
 public:
  explicit JSONReader(std::string_view s) : s_(s) {}
  bool read() {
    ws();
    if (!value("")) return false;
    ws();
    return i_ == s_.size();
  }
  Texts legends, prints;

 private:
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  bool eat(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool value(std::string_view key) {
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '{') return object();
    if (c == '[') return array(key == "legend");
    if (c == '"') {
      std::string t;
      if (!string(t)) return false;
      if (key == "print") prints.push_back(t);
      if (key == "legend item") legends.push_back(t);
      return true;
    }
    if (s_.substr(i_).starts_with("null")) return i_ += 4, true;
    size_t start = i_;
    eat('-');
    auto digits = [&] {
      size_t b = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ > b;
    };
    if (!digits()) return false;
    if (eat('.') && !digits()) return false;
    if (eat('e') || eat('E')) {
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return i_ > start;
  }
  bool object() {
    ++i_;
    ws();
    if (eat('}')) return true;
    for (;;) {
      ws();
      std::string key;
      if (!string(key)) return false;
      ws();
      if (!eat(':')) return false;
      ws();
      if (!value(key)) return false;
      ws();
      if (eat(',')) continue;
      return eat('}');
    }
  }
  bool array(bool legend) {
    ++i_;
    ws();
    if (eat(']')) return true;
    for (;;) {
      ws();
      if (!value(legend ? "legend item" : "")) return false;
      ws();
      if (eat(',')) continue;
      return eat(']');
    }
  }
  bool string(std::string& out) {
    if (!eat('"')) return false;
    size_t from = i_;
    while (i_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return tarvex::fuzz::validUtf8(s_.substr(from, i_ - 1 - from));
      if (c < 0x20) return false;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      if (e == 'u') {
        if (i_ + 4 > s_.size() || s_.substr(i_, 2) != "00") return false;  // controls only
        out += static_cast<char>(std::stoi(std::string(s_.substr(i_ + 2, 2)), nullptr, 16));
        i_ += 4;
        continue;
      }
      const std::string_view escapes = "\"\\/bfnrt", meanings = "\"\\/\b\f\n\r\t";
      size_t k = escapes.find(e);
      if (k == std::string_view::npos) return false;
      out += meanings[k];
    }
    return false;
  }
  std::string_view s_;
  size_t i_ = 0;
};

// What rrdtool writes for the texts: a printed value's backslashes doubled.
std::string jsonOutput(const Texts& legends, const Texts& prints) {
  Texts doubled;
  for (const auto& p : prints) {
    std::string d;
    for (char c : p) d += c == '\\' ? std::string("\\\\") : std::string(1, c);
    doubled.push_back(d);
  }
  return tarvex::endpoints::testing::jsonExport(legends, doubled);
}

// Character data as XML reads it, or false when it is not well-formed or
// holds a character XML does not allow (the mend leaves no carriage return
// raw, so none is allowed here).
bool xmlText(std::string_view s, std::string& out, bool& high) {
  if (!tarvex::fuzz::validUtf8(s) || s.find("]]>") != std::string_view::npos) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '<' || (c < 0x20 && c != '\t')) return false;
    if (c >= 0x80) high = true;
    if (s.substr(i).starts_with("\xEF\xBF\xBE") || s.substr(i).starts_with("\xEF\xBF\xBF")) {
      return false;
    }
    if (c != '&') {
      out += static_cast<char>(c);
      continue;
    }
    bool known = false;
    for (auto [ref, ch] :
         {std::pair{"&lt;", '<'}, {"&amp;", '&'}, {"&gt;", '>'}, {"&#13;", '\r'}}) {
      if (s.substr(i).starts_with(ref)) {
        out += ch;
        i += std::string_view(ref).size() - 1;
        known = true;
        break;
      }
    }
    if (!known) return false;
  }
  return true;
}

// The texts between each open and close tag of the mended XML; a mended
// text holds no "<", so the first close tag ends it.
bool xmlTexts(std::string_view s, std::string_view open, std::string_view close, Texts& out,
              bool& high) {
  for (size_t at = s.find(open); at != std::string_view::npos; at = s.find(open, at)) {
    at += open.size();
    size_t end = s.find(close, at);
    if (end == std::string_view::npos) return false;
    std::string t;
    if (!xmlText(s.substr(at, end - at), t, high)) return false;
    out.push_back(t);
    at = end;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  {
    tarvex::Body body(raw);
    if (!tarvex::endpoints::mendJSONExport(body)) FUZZ_CHECK(body == raw, raw);
    // Lines taken to end behind each ">", and once past the end.
    std::vector<size_t> ends;
    for (size_t i = raw.find('>'); i != std::string::npos; i = raw.find('>', i + 1)) {
      ends.push_back(i + 1);
    }
    ends.push_back(raw.size() + 1);
    tarvex::Body xml(raw);
    if (!tarvex::endpoints::mendXMLExport(xml, ends)) FUZZ_CHECK(xml == raw, raw);
  }

  FuzzedDataProvider fdp(data, size);
  Texts legends, prints;
  size_t columns = fdp.ConsumeIntegralInRange<size_t>(1, 4);
  size_t printed = fdp.ConsumeIntegralInRange<size_t>(0, 3);
  auto text = [&] {
    std::string t = fdp.ConsumeRandomLengthString(24);
    std::erase_if(t, [](char c) { return c == '\n' || c == '"' || c == '\''; });
    return t;
  };
  for (size_t i = 0; i < columns; ++i) legends.push_back(text());
  for (size_t i = 0; i < printed; ++i) prints.push_back(text());

  tarvex::Body jsonBody(jsonOutput(legends, prints));
  tarvex::endpoints::mendJSONExport(jsonBody);
  const std::string json = jsonBody.str();
  JSONReader reader(json);
  FUZZ_CHECK(reader.read(), json);
  FUZZ_CHECK(reader.legends.size() == legends.size(), json);
  FUZZ_CHECK(reader.prints.size() == prints.size(), json);
  for (size_t i = 0; i < legends.size(); ++i) {
    FUZZ_CHECK(reader.legends[i] == expected(legends[i], false), json);
  }
  for (size_t i = 0; i < prints.size(); ++i) {
    FUZZ_CHECK(reader.prints[i] == expected(prints[i], false), json);
  }

  const Texts lines = tarvex::endpoints::testing::xmlExportLines(legends, prints);
  tarvex::Body xmlBody(tarvex::endpoints::testing::joinLines(lines));
  tarvex::endpoints::mendXMLExport(xmlBody, tarvex::endpoints::testing::lineEnds(lines));
  const std::string xml = xmlBody.str();
  Texts gotLegends, gotPrints;
  bool high = false;
  FUZZ_CHECK(xmlTexts(xml, "<entry>", "</entry>", gotLegends, high), xml);
  FUZZ_CHECK(xmlTexts(xml, "<print>", "</print>", gotPrints, high), xml);
  FUZZ_CHECK(gotLegends.size() == legends.size() && gotPrints.size() == prints.size(), xml);
  for (size_t i = 0; i < legends.size(); ++i) {
    FUZZ_CHECK(gotLegends[i] == expected(legends[i], true), xml);
  }
  for (size_t i = 0; i < prints.size(); ++i) {
    FUZZ_CHECK(gotPrints[i] == expected(prints[i], true), xml);
  }
  const char* declared = high ? "<?xml version=\"1.0\" encoding=\"UTF-8\"?><xport>"
                              : "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><xport>";
  FUZZ_CHECK(xml.starts_with(declared), xml);
  return 0;
}
