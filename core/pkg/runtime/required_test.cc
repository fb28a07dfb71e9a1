/*
 * Checks that Required returns a present part unchanged and dies on a null one.
 */
#include "core/pkg/runtime/required.h"

#include <gtest/gtest.h>

#include <memory>

namespace ostrel {
namespace {

TEST(RequiredDeathTest, APresentPartPassesAMissingOneStopsNamingIt) {
  // The child re-executes the test binary instead of continuing from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto part = std::make_shared<int>(7);
  EXPECT_EQ(Required(part, "a number"), part);
  EXPECT_DEATH((void)Required(std::shared_ptr<int>(), "outbound policy"), "outbound policy is required but missing");
}

}  // namespace
}  // namespace ostrel
