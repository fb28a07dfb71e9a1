#include "server/internal/scheduler/jitter.h"

#include <sys/random.h>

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

std::chrono::nanoseconds CalculateJitter(int32_t interval_s, const RandomSource& random) {
  double s = interval_s;
  if (s <= 0) s = 60;
  uint64_t bits = 0;
  if (!random || !random(bits)) bits = 0;
  // 53 bits: a double holds them exactly, so u stays below 1 (the top 64-bit
  // values would round up to 1.0).
  const double u = static_cast<double>(bits >> 11) * 0x1p-53;
  const double j = 0.05 * s;
  double d = u * 2 * j - j + s;
  if (d < 1) d = 1;
  int64_t ns = static_cast<int64_t>(d * 1e9);
  // For u just below 1 the sum rounds up to s + j itself; the range is open
  // at the top.
  const auto top = static_cast<int64_t>((s + j) * 1e9);
  if (ns >= top) ns = top - 1;
  return std::chrono::nanoseconds(ns);
}

}  // namespace ostrel::scheduler
