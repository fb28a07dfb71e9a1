/*
 * Feeds the delay functions chosen random bits, so that each result can be held to a narrow range,
 * and samples the system's random source over many draws.
 */
#include "server/internal/scheduler/jitter.h"

#include <gtest/gtest.h>

#include <limits>

namespace ostrel::scheduler {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// The bits become a draw of (bits >> 11) / 2^53: 0 gives 0, 1 << 63 gives 0.5 and all ones the
// largest draw below 1.
RandomSource Fixed(uint64_t bits) {
  return [bits](uint64_t& out) {
    out = bits;
    return true;
  };
}
RandomSource Failing() {
  return [](uint64_t& out) {
    out = 0xFFFFFFFFFFFFFFFF;  // a failed read must not use what it wrote
    return false;
  };
}

TEST(CalculateJitter, Bounds) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    int32_t interval;
    RandomSource random;
    nanoseconds min, max;  // inclusive, exclusive
  };
  // For 100 s the range is 95 s to 105 s, so a draw of 0.5 gives 95 + 0.5 * 10 = 100 s. For 1 s it
  // starts at 0.95 s, which the floor lifts to 1 s. Ranges 1 ns wide demand an exact result.
  const Case cases[] = {
      {100, Failing(), 95s, 95s + 1ns},
      {100, Fixed(0), 95s, 95s + 1ns},
      {100, Fixed(uint64_t{1} << 63), 100s, 100s + 1ns},
      {100, Fixed(kMax), 104s + 999ms, 105s},  // never reaches 105 s
      {0, Failing(), 57s, 57s + 1ns},          // 60 s base
      {-5, Fixed(kMax), 62s + 999ms, 63s},
      {1, Failing(), 1s, 1s + 1ns},  // never below one second
      {1, Fixed(kMax), 1s + 49ms, 1s + 50ms},
  };
  for (const Case& c : cases) {
    nanoseconds d = CalculateJitter(c.interval, c.random);
    EXPECT_GE(d, c.min) << c.interval;
    EXPECT_LT(d, c.max) << c.interval;
  }
}

// Real draws cannot be predicted, so only the range is checked: 5 % of 20 s is 1 s either way.
TEST(CalculateJitter, CryptoSourceStaysWithinFivePercent) {
  for (int i = 0; i < 200; ++i) {
    nanoseconds d = CalculateJitter(20, CryptoRandom);
    EXPECT_GE(d, 19s);
    EXPECT_LT(d, 21s);
  }
}

TEST(FirstCheckDelayAndBackoff, Bounds) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* what;
    // got is computed while the table is built, since the two functions take different arguments.
    nanoseconds got, min, max;  // inclusive, exclusive
  };
  const Case cases[] = {
      {"first, failed source", FirstCheckDelay(20, Failing()), 0s, 1ns},
      {"first, middle", FirstCheckDelay(20, Fixed(uint64_t{1} << 63)), 10s, 10s + 1ns},
      {"first, top", FirstCheckDelay(20, Fixed(kMax)), 19s + 999ms, 20s},  // never a whole interval
      {"first, 60 s base", FirstCheckDelay(0, Fixed(kMax)), 59s + 999ms, 60s},
      {"backoff, failed source", QueueFullBackoff(Failing()), 500ms, 500ms + 1ns},
      {"backoff, top", QueueFullBackoff(Fixed(kMax)), 1999ms, 2s},
  };
  for (const Case& c : cases) {
    EXPECT_GE(c.got, c.min) << c.what;
    EXPECT_LT(c.got, c.max) << c.what;
  }
}

}  // namespace
}  // namespace ostrel::scheduler
