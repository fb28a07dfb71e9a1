// The delay before a monitor's next check: its interval give or take 5 %, so
// that monitors with equal intervals drift apart instead of firing together.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace ostrel::scheduler {

// Fills out with random bits; false when the source failed.
using RandomSource = std::function<bool(uint64_t& out)>;

// The operating system's cryptographic random source.
bool CryptoRandom(uint64_t& out);

// interval_s (60 when 0 or less) scaled by a uniform factor in [0.95, 1.05),
// at least one second; a failed random source gives exactly 95 %.
std::chrono::nanoseconds CalculateJitter(int32_t interval_s, const RandomSource& random);

}  // namespace ostrel::scheduler
