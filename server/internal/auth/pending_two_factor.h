// Sign-ins waiting for their second factor, kept in memory under the SHA-256
// of their temporary token. They do not survive a restart.
//
// Thread-safe: one lock over the map.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "server/internal/auth/throttle.h"

namespace ostrel::auth {

inline constexpr auto kPendingTwoFactorLife = std::chrono::minutes(5);
// Wrong codes a temporary token survives; nothing else limits guessing on it.
inline constexpr int kPendingTwoFactorAttempts = 5;

struct PendingTwoFactor {
  int64_t user_id = 0;
  SteadyClock::time_point expires;
  int wrong_codes = 0;
};

class PendingTwoFactors {
 public:
  explicit PendingTwoFactors(ClockFn clock = nullptr) : clock_(std::move(clock)) {}

  // Keeps a new pending sign-in; expired ones are dropped on the way.
  void Add(std::string token_hash, int64_t user_id);
  // Takes the record out, so two requests never both complete it; nullopt
  // when there is none or it expired.
  std::optional<PendingTwoFactor> Take(std::string_view token_hash);
  // Puts a record back after a wrong code, unless that was its last attempt.
  void ReturnAfterWrongCode(std::string token_hash, PendingTwoFactor p);
  size_t Size() const;

 private:
  SteadyClock::time_point Now() const { return clock_ ? clock_() : SteadyClock::now(); }

  const ClockFn clock_;
  mutable std::mutex mu_;
  std::map<std::string, PendingTwoFactor, std::less<>> pending_;  // guarded by mu_
};

}  // namespace ostrel::auth
