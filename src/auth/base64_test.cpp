#include "auth/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/base64.hpp"

namespace tarvex::auth {
namespace {

TEST(DecodeBase64, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"YWJjZA==", "abcd"},
      {"dXNlcjpwYXNz", "user:pass"},
      {"+/+/", "\xfb\xff\xbf"},
      {"AAAA", std::string(3, '\0')},
      {"YR==", "a"},          // unused low bits are not checked
      {"YQ", std::nullopt},   // padding missing
      {"YQ=", std::nullopt},  // incomplete group
      {"YWJjZA", std::nullopt},
      {"Y===", std::nullopt},  // a single character cannot make a byte
      {"====", std::nullopt},
      {"=YQ=", std::nullopt},
      {"Y=Q=", std::nullopt},
      {"YQ==YQ==", std::nullopt},  // padding only at the end
      {"YW=j", std::nullopt},
      {"YW Jj", std::nullopt},
      {" YWJj", std::nullopt},
      {"YWJj\n", std::nullopt},
      {"YW-j", std::nullopt},  // URL alphabet is not standard base64
      {"YW_j", std::nullopt},
      {"YWJ\xc3", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeBase64(c.text), c.bytes) << c.text;
  }
}

TEST(DecodeBase64, RoundTripsOpensslEncoding) {
  for (size_t n = 0; n < 48; ++n) {
    std::string bytes;
    for (size_t i = 0; i < n; ++i) bytes += static_cast<char>((i * 37 + n * 11) & 0xff);
    std::string text = testsupport::base64(bytes);  // OpenSSL's encoder
    EXPECT_EQ(DecodeBase64(text), bytes) << text;
  }
}

}  // namespace
}  // namespace tarvex::auth
