// Durations: the text syntax (parseDuration, ConfigDuration::UnmarshalText)
// and the printed form (formatDuration).
//
// Properties: a printed duration parses back to the same value, for every
// parsed value and for every 64-bit count taken from the input; a sign put
// in front of a text without one negates (or keeps) its value; a failure
// leaves ConfigDuration at 0 with one of the three messages.
#include <cstring>
#include <string>
#include <string_view>

#include "core/duration.hpp"
#include "fuzz_util.hpp"

namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

void checkRoundTrip(int64_t ns) {
  std::string printed = tarvex::formatDuration(ns);
  FUZZ_CHECK(printed.size() <= 25, printed);
  auto back = tarvex::parseDuration(printed);
  FUZZ_CHECK(back.has_value(), printed);
  FUZZ_CHECK(*back == ns, printed + " " + std::to_string(ns) + " " + std::to_string(*back));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  tarvex::ConfigDuration d{12345};
  auto r = d.UnmarshalText(text);
  auto parsed = tarvex::parseDuration(text);
  FUZZ_CHECK(r.has_value() == parsed.has_value(), text);
  if (!parsed) {
    FUZZ_CHECK(d.ns == 0, text);
    const std::string& m = parsed.error().message;
    FUZZ_CHECK(startsWith(m, "time: invalid duration \"") ||
                   startsWith(m, "time: missing unit in duration \"") ||
                   startsWith(m, "time: unknown unit \""),
               m);
    FUZZ_CHECK(r.error().message == m, m);
  } else {
    FUZZ_CHECK(d.ns == *parsed, text);
    checkRoundTrip(*parsed);
    if (!text.empty() && text[0] != '-' && text[0] != '+') {
      auto minus = tarvex::parseDuration("-" + std::string(text));
      auto plus = tarvex::parseDuration("+" + std::string(text));
      FUZZ_CHECK(minus && *minus == -*parsed, text);
      FUZZ_CHECK(plus && *plus == *parsed, text);
    }
  }

  // Every count prints to a text that parses back to it.
  if (size >= 8) {
    int64_t ns;
    std::memcpy(&ns, data, sizeof ns);
    checkRoundTrip(ns);
  }
  return 0;
}
