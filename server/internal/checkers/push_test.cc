/*
 * Drives the push checker with a hand-moved steady clock and a fixed wall clock, so ages are exact
 * and no test sleeps. Tests record a check-in for monitor 7, move now_ forward where age matters,
 * and call Run, which builds the target and returns the verdict for comparison.
 */
#include "server/internal/checkers/push.h"

#include <gtest/gtest.h>

namespace ostrel::checkers {
namespace {

using namespace std::chrono_literals;

class PushTest : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  // The lambda reads now_ at each call, so moving the member moves the checker's clock too.
  PushChecker push_{[this] { return now_; }, [] { return Time::FromUnix(1700000000); }};

  Result Run(std::string config, std::chrono::nanoseconds timeout, bool upside_down = false) {
    Target t;
    t.monitor_id = 7;
    t.config = std::move(config);
    t.timeout = timeout;
    t.upside_down = upside_down;
    return push_.Check(Context(), t);
  }
};

TEST_F(PushTest, WaitingForFirstCheckIn) {
  Result r = Run("", 0s);
  EXPECT_FALSE(r.raw_success);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.diagnostic, "waiting for initial push check-in");
  // Having no check-in is an ordinary failed verdict, so upside_down turns it into success.
  EXPECT_TRUE(Run("", 0s, /*upside_down=*/true).success);
}

TEST_F(PushTest, GraceAndTimeoutMakeTheLimit) {
  struct Case {
    std::string config;
    std::chrono::nanoseconds timeout, age;
    std::string diag;  // empty: passes
  };
  // An age equal to the limit still passes: 30 s and 10 s allow 40 s. At 40.6 s the check fails
  // although the text rounds the age to 41s. A grace of "x" cannot be read, so the default 60 s
  // plus the 5 s time-out gives 1m5s.
  const Case cases[] = {
      {R"({"grace_period_s":30})", 10s, 40s, ""},
      {R"({"grace_period_s":30})", 10s, 41s, "missed push check-in: last received 41s ago (limit 40s)"},
      {R"({"grace_period_s":30})", 10s, 40s + 600ms, "missed push check-in: last received 41s ago (limit 40s)"},
      {"", 0s, 120s, ""},  // 60 s grace and 60 s time-out by default
      {"", 0s, 121s, "missed push check-in: last received 2m1s ago (limit 2m0s)"},
      {R"({"grace_period_s":-5})", -1s, 3601s, "missed push check-in: last received 1h0m1s ago (limit 2m0s)"},
      {R"({"grace_period_s":"x"})", 5s, 66s, "missed push check-in: last received 1m6s ago (limit 1m5s)"},
  };
  for (const Case& c : cases) {
    // A new check-in per case restarts the age at zero, so earlier advances of now_ do not add up.
    push_.RecordPush(7, "up", "");
    now_ += c.age;
    Result r = Run(c.config, c.timeout);
    EXPECT_EQ(r.diagnostic, c.diag) << c.config << " " << c.age.count();
    EXPECT_EQ(r.raw_success, c.diag.empty()) << c.config << " " << c.age.count();
  }
}

TEST_F(PushTest, ReportedStatus) {
  struct Case {
    std::string status, message, diag;
  };
  const Case cases[] = {
      {"up", "", ""},
      {"DOWN", "", ""},  // only the exact words count as failures
      {"anything", "", ""},
      {"down", "disk full", "push reported failure: disk full"},
      {"fail", "", "push reported failure status"},
  };
  for (const Case& c : cases) {
    push_.RecordPush(7, c.status, c.message);
    Result r = Run("", 0s);
    EXPECT_EQ(r.raw_success, c.diag.empty()) << c.status;
    EXPECT_EQ(r.diagnostic, c.diag) << c.status;
    // The flipped run must succeed exactly for the failing words, which shows that a reported
    // failure is a real verdict.
    Result flipped = Run("", 0s, /*upside_down=*/true);
    EXPECT_EQ(flipped.success, !c.diag.empty()) << c.status;
  }
}

TEST_F(PushTest, SuccessDetails) {
  push_.RecordPush(7, "up", "all good");
  // A failure of monitor 8 must not leak into the verdict of monitor 7.
  push_.RecordPush(8, "down", "other monitor");
  Result r = Run("", 0s);
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.details["message"], "all good");
  EXPECT_EQ(r.details["last_pushed_at"], Time::FromUnix(1700000000).Local().Rfc3339());
}

}  // namespace
}  // namespace ostrel::checkers
