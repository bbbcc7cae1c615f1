#include "state/state.hpp"

#include <gtest/gtest.h>

namespace tarvex {
namespace {

TEST(ProcessState, StartsEmpty) {
  EXPECT_EQ(Config, TarvexConfig{});
  EXPECT_FALSE(passwords.has_value());
  EXPECT_EQ(RRDToolPool, nullptr);
}

}  // namespace
}  // namespace tarvex
