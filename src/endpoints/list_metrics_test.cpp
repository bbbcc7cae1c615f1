/*
 * Checks the listing's parameter walk on a table: a success row compares the optional glob, a
 * failure row the error text.
 */
#include "endpoints/list_metrics.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarvex::endpoints {
namespace {

TEST(VisitListingParams, Table) {
  struct Case {
    Params params;
    std::optional<std::string> glob;
    std::string error;
  };
  // An empty glob counts as given, so it yields an empty string and not nullopt. With foo, glob
  // and bar, the accepted glob does not clear foo's error; bar's error then replaces it.
  const Case cases[] = {
      {{}, std::nullopt, ""},
      {{{"glob", ""}}, std::string(""), ""},
      {{{"glob", "a"}, {"glob", "**"}}, std::string("**"), ""},
      {{{"foo", "1"}, {"glob", "a"}, {"bar", "2"}}, std::nullopt, "unknown query param: \"bar\""},
      {{{"", "x"}}, std::nullopt, "unknown query param: \"\""},
  };
  for (const auto& c : cases) {
    auto got = visitListingParams(c.params);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.glob);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace tarvex::endpoints
