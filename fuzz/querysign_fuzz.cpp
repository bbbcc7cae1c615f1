// Query signatures (SignQuery, ValidateSignedQuery, RunSignMode). Input: a
// flip position and mask, the secret, the path, then the query.
//
// Properties: a signed query validates, also with its digits in upper case;
// flipping any one byte of it (other than a change of letter case within the
// digits) makes it fail, as does another path or secret; for any query,
// validation agrees with an HMAC-SHA256 computed here by OpenSSL's one-shot
// call; the signing mode writes path, "?" and the signed query.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <string_view>

#include "fuzz_util.hpp"
#include "querysign/querysign.hpp"

namespace {

using tarvex::querysign::SignQuery;
using tarvex::querysign::ValidateSignedQuery;

std::string hmacHex(std::string_view key, std::string_view path, std::string_view rest) {
  std::string msg(path);
  msg += '?';
  msg += rest;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char kNoKey = 0;
  HMAC(EVP_sha256(), key.empty() ? static_cast<const void*>(&kNoKey) : key.data(),
       static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
       md, &len);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Validation by the format: "s=" and 64 hex digits (either case) at the end,
// equal to the MAC of path, "?" and what precedes that "s=".
bool referenceValid(std::string_view secret, std::string_view path, std::string_view q) {
  if (q.size() < 66 || q[q.size() - 66] != 's' || q[q.size() - 65] != '=') return false;
  std::string digits;
  for (char c : q.substr(q.size() - 64)) {
    char l = lower(c);
    if (!((l >= '0' && l <= '9') || (l >= 'a' && l <= 'f'))) return false;
    digits += l;
  }
  return digits == hmacHex(secret, path, q.substr(0, q.size() - 66));
}

bool isHexLetter(char c) { return (lower(c) >= 'a' && lower(c) <= 'f'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  size_t flipAt = fdp.ConsumeIntegral<uint16_t>();
  auto mask = static_cast<char>(fdp.ConsumeIntegralInRange<uint8_t>(1, 255));
  std::string secret = fdp.ConsumeRandomLengthString(96);
  std::string path = fdp.ConsumeRandomLengthString(64);
  std::string query = fdp.ConsumeRemainingBytesAsString();

  FUZZ_CHECK(ValidateSignedQuery(secret, path, query) == referenceValid(secret, path, query),
             query);

  std::string signed_ = SignQuery(secret, path, query);
  std::string base = query;
  if (!base.empty() && base.back() != '&') base += '&';
  FUZZ_CHECK(signed_ == base + "s=" + hmacHex(secret, path, base), signed_);
  FUZZ_CHECK(ValidateSignedQuery(secret, path, signed_), signed_);

  std::string upper = signed_;
  for (size_t i = upper.size() - 64; i < upper.size(); ++i) {
    if (isHexLetter(upper[i])) upper[i] = static_cast<char>(upper[i] - 'a' + 'A');
  }
  FUZZ_CHECK(ValidateSignedQuery(secret, path, upper), upper);

  std::string flipped = signed_;
  size_t at = flipAt % flipped.size();
  flipped[at] = static_cast<char>(flipped[at] ^ mask);
  bool caseOnly = at >= flipped.size() - 64 && mask == 0x20 && isHexLetter(signed_[at]);
  if (!caseOnly) FUZZ_CHECK(!ValidateSignedQuery(secret, path, flipped), flipped);

  std::string otherPath = path + "/";
  FUZZ_CHECK(!ValidateSignedQuery(secret, otherPath, signed_), signed_);
  std::string otherSecret = secret;
  if (otherSecret.empty()) {
    otherSecret = "k";
  } else {
    otherSecret[flipAt % otherSecret.size()] ^= mask;
  }
  FUZZ_CHECK(!ValidateSignedQuery(otherSecret, path, signed_), signed_);

  // The signing mode over "<path>?<query>", cut at the first "?".
  std::string arg = path + "?" + query;
  auto mode = tarvex::querysign::RunSignMode(arg, secret);
  size_t q = arg.find('?');
  FUZZ_CHECK(mode.exitStatus == 0 && mode.stderrText.empty(), arg);
  FUZZ_CHECK(mode.stdoutText ==
                 arg.substr(0, q + 1) + SignQuery(secret, arg.substr(0, q), arg.substr(q + 1)),
             arg);
  if (path.find('?') == std::string::npos) {
    auto none = tarvex::querysign::RunSignMode(path, secret);
    FUZZ_CHECK(none.exitStatus == 1 && none.stdoutText.empty() && !none.stderrText.empty(), path);
  }
  return 0;
}
