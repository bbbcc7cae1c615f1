// For the tests of the graph and xport endpoints: a table of parameter lists
// with the command each builds, or the error it is refused with.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/request.hpp"
#include "endpoints/visitors.hpp"

namespace tarvex::endpoints {

using Args = std::vector<std::string>;

struct CommandCase {
  std::string name;
  Params params;
  Args args;          // expected command when `error` is empty
  std::string type;   // expected content type
  std::string error;  // expected error text
};

inline void runCases(const std::vector<CommandCase>& cases,
                     Result<Command> (*build)(const Params&)) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = build(c.params);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(got->args, c.args);
      EXPECT_EQ(got->contentType, c.type);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

}  // namespace tarvex::endpoints
