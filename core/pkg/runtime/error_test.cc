/*
 * Pins down that errors are matched by identity and not by text, that an empty Error means
 * success, and that a Result always holds either a value or a real error. The death tests check
 * that reading a missing value aborts with the error's text.
 */
#include "core/pkg/runtime/error.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(ErrorTest, WrapComposesTextAndKeepsIdentity) {
  const Error sentinel = Error::New("no rows in result set");
  const Error wrapped = Error::Wrap("monitor not found", Error::Wrap("loading", sentinel));
  EXPECT_EQ(wrapped.Text(), "monitor not found: loading: no rows in result set");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(wrapped.Is(Error::New("no rows in result set")));  // same text, other identity
  // The search runs from wrapper to cause, never the other way.
  EXPECT_FALSE(sentinel.Is(wrapped));
}

TEST(ErrorTest, TwoCausesAreBothFound) {
  const Error a = Error::New("a"), b = Error::New("b"), c = Error::New("c");
  // The text is taken as given; only the list decides what Is can find.
  const Error both = Error::WithCauses("a: b", {a, b});
  EXPECT_TRUE(both.Is(a));
  EXPECT_TRUE(both.Is(b));
  EXPECT_FALSE(both.Is(c));
}

TEST(ErrorTest, EmptyErrorIsSuccess) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "");
  EXPECT_FALSE(none.Is(Error::New("x")));
  Result<int> ok = 5;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  Result<int> bad = Error::New("boom");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "boom");
  Result<int> empty_error = Error();  // a Result never holds neither
  EXPECT_FALSE(empty_error.ok());
  EXPECT_TRUE(empty_error.error());
}

TEST(ErrorDeathTest, ReadingTheValueOfAnErrorStopsNamingTheError) {
  // In this style the child process runs the test binary afresh instead of continuing from a bare
  // fork, which matters if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Result<std::string> bad = Error::New("no such monitor");
  EXPECT_DEATH((void)bad.value(), "result read without a value: no such monitor");
  EXPECT_DEATH((void)bad->size(), "result read without a value: no such monitor");
  // Each death statement runs in the child process, so this move leaves the parent's object
  // untouched.
  EXPECT_DEATH((void)std::move(bad).value(), "result read without a value: no such monitor");
}

}  // namespace
}  // namespace ostrel
