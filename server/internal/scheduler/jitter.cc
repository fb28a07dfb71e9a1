#include "server/internal/scheduler/jitter.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

namespace ostrel::scheduler {

bool CryptoRandom(uint64_t& out) {
  auto* p = reinterpret_cast<unsigned char*>(&out);
  size_t got = 0;
  while (got < sizeof out) {
    ssize_t n = ::getrandom(p + got, sizeof out - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

namespace {

// Uniform in [0, 1); 0 when the source fails.
double UnitDraw(const RandomSource& random) {
  uint64_t bits = 0;
  if (!random || !random(bits)) bits = 0;
  // 53 bits: a double holds them exactly, so the draw stays below 1 (the top
  // 64-bit values would round up to 1.0).
  return static_cast<double>(bits >> 11) * 0x1p-53;
}

double IntervalSeconds(int32_t interval_s) { return interval_s <= 0 ? 60 : interval_s; }

// lo + u * (hi - lo) in nanoseconds, kept below hi where rounding would reach it.
std::chrono::nanoseconds Between(double lo_s, double hi_s, double u) {
  const auto ns = static_cast<int64_t>((lo_s + u * (hi_s - lo_s)) * 1e9);
  const auto top = static_cast<int64_t>(hi_s * 1e9);
  return std::chrono::nanoseconds(ns >= top ? top - 1 : ns);
}

}  // namespace

std::chrono::nanoseconds FirstCheckDelay(int32_t interval_s, const RandomSource& random) {
  return Between(0, IntervalSeconds(interval_s), UnitDraw(random));
}

std::chrono::nanoseconds QueueFullBackoff(const RandomSource& random) { return Between(0.5, 2, UnitDraw(random)); }

std::chrono::nanoseconds CalculateJitter(int32_t interval_s, const RandomSource& random) {
  const double s = IntervalSeconds(interval_s);
  const double j = 0.05 * s;
  return std::max<std::chrono::nanoseconds>(Between(s - j, s + j, UnitDraw(random)), std::chrono::seconds(1));
}

}  // namespace ostrel::scheduler
