// The support library's own checks, where a fault would hide faults of the
// code under test.
#include <gtest/gtest.h>

#include <string>

#include "support/base64.hpp"
#include "support/json_checker.hpp"

namespace tarvex::testsupport {
namespace {

TEST(IsJson, SelfCheck) {
  EXPECT_TRUE(isJson(R"({"a":[1,-2.5e3,null,true,"x\u0041"],"b":{}})"));
  EXPECT_FALSE(isJson(R"({"a":[1,]})"));
  EXPECT_FALSE(isJson(R"({"a" 1})"));
  EXPECT_FALSE(isJson("[1] x"));
}

TEST(Base64, Table) {
  EXPECT_EQ(base64(""), "");
  EXPECT_EQ(base64("f"), "Zg==");
  EXPECT_EQ(base64("fo"), "Zm8=");
  EXPECT_EQ(base64("foo"), "Zm9v");
  EXPECT_EQ(base64(std::string("\0\xff", 2)), "AP8=");
}

}  // namespace
}  // namespace tarvex::testsupport
