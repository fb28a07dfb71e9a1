// Time-based one-time passwords (RFC 6238): HMAC-SHA-1, six digits, steps
// of 30 seconds, one step of clock skew either way. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/pkg/runtime/error.h"
#include "core/pkg/runtime/time.h"

namespace ostrel::auth {

inline constexpr int64_t kTotpStepSeconds = 30;
inline constexpr int kTotpDigits = 6;

// RFC 4648 base32, letters of either case, "=" padding and blanks optional.
// "invalid base32 secret" otherwise.
Result<std::string> Base32Decode(std::string_view text);

// The time step t falls in.
int64_t TotpStep(const Time& t);

// The code of key (raw bytes) for step, zero-padded to six digits.
std::string TotpCode(std::string_view key, int64_t step);

// The step, among the one before now, now's and the one after (tried in that
// order), whose code equals code and that is later than last_step; nullopt
// when none. The comparison takes the same time whatever the code.
std::optional<int64_t> MatchTotp(std::string_view key, std::string_view code, const Time& now, int64_t last_step);

}  // namespace ostrel::auth
