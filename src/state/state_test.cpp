/*
 * Nests guards and checks that an inner one starts from the defaults and leaves the outer values
 * intact.
 */
#include <gtest/gtest.h>

#include "state/scoped_config.hpp"

namespace tarvex {
namespace {

TarvexConfig defaults() {
  TarvexConfig c;
  EXPECT_TRUE(c.PopulateMissing().has_value());
  return c;
}

TEST(ScopedConfig, StartsFromTheDefaultsAndPutsBackWhatWasThere) {
  ScopedConfig guard;  // this test's own changes go too
  Config.ListenAddress = "127.0.0.1:1";
  Config.Shell = "/outer/sh";
  // Copied after both edits, so the final comparison shows that the edited values come back, not
  // the defaults.
  const TarvexConfig outer = Config;
  {
    ScopedConfig scope;
    ASSERT_TRUE(scope.populated());
    EXPECT_EQ(Config, defaults());
    Config.Shell = "/inner/sh";
    {
      ScopedConfig nested;
      EXPECT_EQ(Config, defaults());
      Config.RRDToolCommand = "nested";
    }
    EXPECT_EQ(Config.Shell, "/inner/sh");
    EXPECT_EQ(Config.RRDToolCommand, defaults().RRDToolCommand);
  }
  EXPECT_EQ(Config, outer);
}

}  // namespace
}  // namespace tarvex
