// When a monitor's checks fall due. Its first check after start (or after the
// reload changes it, or finds it among many new ones) comes anywhere within
// one interval, so a start with many monitors spreads them evenly instead of
// sending one wave; each later one comes its interval give or take 5 %, so
// that monitors with equal intervals keep drifting apart.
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

// Uniform in [0, interval_s) (60 s when 0 or less); a failed source gives 0.
std::chrono::nanoseconds FirstCheckDelay(int32_t interval_s, const RandomSource& random);

// The wait before a check that found the task queue full is offered again:
// uniform in [0.5 s, 2 s), so the retries of one burst do not return together
// (a failed source gives 0.5 s).
std::chrono::nanoseconds QueueFullBackoff(const RandomSource& random);

}  // namespace ostrel::scheduler
