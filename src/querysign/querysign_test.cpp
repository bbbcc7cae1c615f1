/*
 * Checks query signing, its validation and the -sign-query mode against a reference MAC made
 * through a different OpenSSL call, so that expected values do not depend on the code under test.
 * referenceHex turns a key and the covered bytes into 64 lower-case digits, which the signing
 * tests append to hand-written prefixes. The validation tests sign a query, change its bytes, path
 * or secret, and state whether it must still pass.
 */
#include "querysign/querysign.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarvex::querysign {
namespace {

// The reference MAC, computed with OpenSSL's one-shot HMAC over the exact
// bytes the signature must cover, independently of the code under test.
std::string referenceHex(std::string_view key, std::string_view material) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char kEmpty = 0;
  // An empty key goes in as a non-null pointer with length 0, as computeMac also does it, so both
  // sides use a zero-length key.
  const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  const auto* d =
      material.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(material.data());
  EXPECT_NE(HMAC(EVP_sha256(), k, static_cast<int>(key.size()), d, material.size(), md, &len),
            nullptr);
  EXPECT_EQ(len, 32u);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  // High half first and in lower case, as SignQuery writes them: byte 0x0a gives "0a". The tests
  // compare whole strings, so letter case matters.
  for (unsigned int i = 0; i < len; ++i) {
    hex += kDigits[md[i] >> 4];
    hex += kDigits[md[i] & 0x0f];
  }
  return hex;
}

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

struct SignCase {
  std::string secret, path, query;
  std::string covered;   // what the MAC must cover after "<path>?"
  std::string expected;  // the signed query without its 64 digits
};

TEST(SignQuery, MatchesReferenceHmac) {
  // The explicit length keeps the zero byte in the key; built from the bare literal, the string
  // would end after "k".
  const std::string nul("k\0ey", 4);
  const std::vector<SignCase> cases = {
      {"secret", "/api/v1/xport", "", "", "s="},
      {"secret", "/api/v1/xport", "a=1", "a=1&", "a=1&s="},
      {"secret", "/api/v1/xport", "a=1&", "a=1&", "a=1&s="},
      {"secret", "/p", "a=1?b", "a=1?b&", "a=1?b&s="},
      {"secret", "/p", "&", "&", "&s="},
      {"secret", "/p", "x=1700000000&b=%41+c", "x=1700000000&b=%41+c&", "x=1700000000&b=%41+c&s="},
      {"", "/api/v1/ping", "a=1", "a=1&", "a=1&s="},
      {nul, "/api/v1/ping", "z", "z&", "z&s="},
      {std::string(200, 'K'), "", "q", "q&", "q&s="},  // key longer than a SHA-256 block
      {"secret", "/p", "s=1", "s=1&", "s=1&s="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + "?" + c.query);
    std::string signedQuery = SignQuery(c.secret, c.path, c.query);
    // The "&" that SignQuery adds is itself covered: query "a=1" is signed over
    // "/api/v1/xport?a=1&", not over the query as passed in.
    EXPECT_EQ(signedQuery, c.expected + referenceHex(c.secret, c.path + "?" + c.covered));
    EXPECT_EQ(SignQuery(c.secret, c.path, c.query), signedQuery);  // deterministic
    EXPECT_TRUE(ValidateSignedQuery(c.secret, c.path, signedQuery));
  }
}

TEST(SignQuery, EmptyQueryCoversPathAndQuestionMarkOnly) {
  std::string signedQuery = SignQuery("k", "/api/v1/xport", "");
  // With no query there is no "&": 2 bytes of "s=" and 64 digits make 66.
  ASSERT_EQ(signedQuery.size(), 66u);
  EXPECT_EQ(signedQuery, "s=" + referenceHex("k", "/api/v1/xport?"));
  EXPECT_EQ(std::string_view("/api/v1/xport?").size(), 14u);
}

TEST(ValidateSignedQuery, Table) {
  const std::string secret = "secret";
  const std::string path = "/api/v1/xport";
  // It ends in "&", so SignQuery adds none and good is exactly base, "s=" and digits, which the
  // cases below reassemble by hand.
  const std::string base = "xport=DEF%3Aa&x=1700000000&";
  const std::string good = SignQuery(secret, path, base);
  const std::string digits = good.substr(good.size() - 64);
  std::string nonHex = good;
  nonHex[nonHex.size() - 1] = 'g';
  std::string nonHexFirst = good;
  nonHexFirst[nonHexFirst.size() - 64] = 'z';
  std::string flippedDigit = good;
  // The replacement is a different but valid hex digit, so the query still parses and only the MAC
  // comparison can reject it.
  flippedDigit.back() = flippedDigit.back() == '0' ? '1' : '0';
  std::string flippedQuery = good;
  flippedQuery[0] = 'X';
  const std::string emptySigned = SignQuery("", path, base);

  struct Case {
    std::string name, secret, path, query;
    bool valid;
  };
  // The validator finds "s=" by counting 66 bytes back from the end. Hence good plus "0" fails, as
  // "=" now stands where "s" is expected, and a 65-byte tail is too short. It asks for no "&" in
  // front: "a=1s=" and the digits pass when the MAC covers the path and "?a=1".
  const std::vector<Case> cases = {
      {"good", secret, path, good, true},
      {"upper-case digits", secret, path, base + "s=" + upper(digits), true},
      {"mixed-case digits", secret, path,
       base + "s=" + upper(digits.substr(0, 31)) + digits.substr(31), true},
      {"no & before s= is required", secret, path, "a=1s=" + referenceHex(secret, path + "?a=1"),
       true},
      {"bare signature of empty query", secret, path, SignQuery(secret, path, ""), true},
      {"another secret", "secreT", path, good, false},
      {"empty secret", "", path, good, false},
      {"signed with empty secret, checked with empty secret", "", path, emptySigned, true},
      {"signed with empty secret, checked with a secret", secret, path, emptySigned, false},
      {"another path", secret, "/api/v1/graph", good, false},
      {"path differs in one byte", secret, "/api/v1/xporT", good, false},
      {"query byte changed", secret, path, flippedQuery, false},
      {"digit changed", secret, path, flippedDigit, false},
      {"non-hex last digit", secret, path, nonHex, false},
      {"non-hex first digit", secret, path, nonHexFirst, false},
      {"65 bytes", secret, path, good.substr(good.size() - 65), false},
      {"64 bytes", secret, path, digits, false},
      {"empty", secret, path, "", false},
      {"one digit missing", secret, path, good.substr(0, good.size() - 1), false},
      {"parameter after the signature", secret, path, good + "&a=1", false},
      {"s= one byte early", secret, path, good + "0", false},
      {"S= instead of s=", secret, path, base + "S=" + digits, false},
      {"s: instead of s=", secret, path, base + "s:" + digits, false},
      {"space in the digits", secret, path, good.substr(0, good.size() - 1) + " ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateSignedQuery(c.secret, c.path, c.query), c.valid) << c.name;
  }
}

TEST(ValidateSignedQuery, EveryDigitValueChangeFails) {
  const std::string good = SignQuery("k", "/p", "a=b");
  // The last 64 bytes are the digits, two to a MAC byte, so this loop shows that all 32 bytes take
  // part in the comparison.
  for (size_t i = good.size() - 64; i < good.size(); ++i) {
    std::string bad = good;
    // Moves the digit to a neighbouring valid value: "3" to "4", "9" to "a" because ":" follows it
    // in ASCII, and "f" down to "e" because "g" is not hex.
    bad[i] = good[i] == 'f' ? 'e' : (good[i] == '9' ? 'a' : static_cast<char>(good[i] + 1));
    EXPECT_FALSE(ValidateSignedQuery("k", "/p", bad)) << "digit " << i;
    std::string caseOnly = good;
    if (caseOnly[i] >= 'a' && caseOnly[i] <= 'f') {
      caseOnly[i] = static_cast<char>(caseOnly[i] - 'a' + 'A');
      EXPECT_TRUE(ValidateSignedQuery("k", "/p", caseOnly)) << "digit " << i;
    }
  }
}

TEST(RunSignMode, Outputs) {
  struct Case {
    std::string arg, secret;
    int status;
    std::string out, err;
  };
  // The cut is at the first "?", so "/p?a=1?b" has path "/p" and query "a=1?b", while "?a=1&" has
  // an empty path. An empty secret still signs with status 0; a missing "?" leaves the output
  // empty.
  const std::vector<Case> cases = {
      {"/api/v1/ping", "k", 1, "", "can only sign queries containing '?'"},
      {"", "k", 1, "", "can only sign queries containing '?'"},
      {"/p?a=1?b", "k", 0, "/p?a=1?b&s=" + referenceHex("k", "/p?a=1?b&"), ""},
      {"/api/v1/xport?", "k", 0, "/api/v1/xport?s=" + referenceHex("k", "/api/v1/xport?"), ""},
      {"/api/v1/xport?", "", 0, "/api/v1/xport?s=" + referenceHex("", "/api/v1/xport?"), ""},
      {"?a=1&", "k", 0, "?a=1&s=" + referenceHex("k", "?a=1&"), ""},
      {"/x?y=%2F", "k", 0, "/x?y=%2F&s=" + referenceHex("k", "/x?y=%2F&"), ""},
  };
  for (const auto& c : cases) {
    SignModeOutcome o = RunSignMode(c.arg, c.secret);
    EXPECT_EQ(o.exitStatus, c.status) << c.arg;
    EXPECT_EQ(o.stdoutText, c.out) << c.arg;
    EXPECT_EQ(o.stderrText, c.err) << c.arg;
  }
}

}  // namespace
}  // namespace tarvex::querysign
