// Query and form decoding (decodeParams) and the split of a request target
// into raw path and raw query (splitTarget).
//
// Properties: decodeParams agrees with a reference decoder written from the
// decoding rules; pairs percent-encoded by an independent encoder decode back
// to themselves; splitTarget's views lie inside the target (or the path is
// "/" for an absolute form without one), the query is the
// bytes after the first "?" up to the next "#" (none when a "#" comes first)
// and the path is what precedes the first "?" or "#".
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/urlcode.hpp"
#include "fuzz_util.hpp"
#include "reference_urlcode.hpp"

namespace {

using tarvex::Params;

// Form encoding: unreserved bytes as they are, space as '+', every other byte
// as %hh in the letter case asked for.
std::string encode(std::string_view s, bool upper) {
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool inside(std::string_view part, std::string_view whole) {
  if (part.empty()) return true;
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

void checkSplitTarget(std::string_view target) {
  std::string_view path, query;
  tarvex::splitTarget(target, path, query);
  // Views into the target, except the "/" that stands for the missing path
  // of an absolute form.
  FUZZ_CHECK((inside(path, target) || path == "/") && inside(query, target), target);

  // The origin form that the rules then apply to: an absolute form loses
  // its scheme and authority.
  std::string_view t = target;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (startsWithNoCase(t, scheme)) {
      std::string_view rest = t.substr(scheme.size());
      size_t k = rest.find_first_of("/?#");
      t = k == std::string_view::npos ? std::string_view("/") : rest.substr(k);
      break;
    }
  }
  size_t q = t.find('?');
  size_t h = t.find('#');
  std::string_view wantQuery;
  if (q != std::string_view::npos && (h == std::string_view::npos || q < h)) {
    wantQuery = t.substr(q + 1);
    wantQuery = wantQuery.substr(0, wantQuery.find('#'));
  }
  std::string_view wantPath = t.substr(0, t.find_first_of("?#"));
  FUZZ_CHECK(query == wantQuery, target);
  FUZZ_CHECK(path == wantPath, target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  Params got = tarvex::decodeParams(text);
  FUZZ_CHECK(got == tarvex::reference::decodeParams(text), text);
  for (const auto& [name, value] : got) FUZZ_CHECK(!name.empty() || !value.empty(), text);

  checkSplitTarget(text);

  // Pairs made from the input, encoded and decoded back.
  FuzzedDataProvider fdp(data, size);
  Params pairs;
  std::string form;
  bool upper = fdp.ConsumeBool();
  size_t n = fdp.ConsumeIntegralInRange<size_t>(0, 8);
  for (size_t i = 0; i < n && fdp.remaining_bytes() > 0; ++i) {
    std::string name = fdp.ConsumeRandomLengthString(64);
    std::string value = fdp.ConsumeRandomLengthString(64);
    if (!form.empty()) form += '&';
    form += encode(name, upper);
    form += '=';
    form += encode(value, upper);
    if (!name.empty() || !value.empty()) pairs.emplace_back(std::move(name), std::move(value));
  }
  FUZZ_CHECK(tarvex::decodeParams(form) == pairs, form);
  return 0;
}
