/*
 * Keeps half-finished sign-ins in a map under one mutex: Take removes the entry while its code is
 * checked, so concurrent requests cannot share it, and ReturnAfterWrongCode puts it back.
 */
#include "server/internal/auth/pending_two_factor.h"

namespace ostrel::auth {

void PendingTwoFactors::Add(std::string token_hash, int64_t user_id) {
  auto now = Now();
  std::lock_guard lock(mu_);
  // Expired entries that nobody takes leave only here, so Size may count some.
  std::erase_if(pending_, [now](const auto& kv) { return kv.second.expires <= now; });
  pending_[std::move(token_hash)] = PendingTwoFactor{user_id, now + kPendingTwoFactorLife, 0};
}

std::optional<PendingTwoFactor> PendingTwoFactors::Take(std::string_view token_hash) {
  auto now = Now();
  std::lock_guard lock(mu_);
  auto it = pending_.find(token_hash);
  if (it == pending_.end()) return std::nullopt;
  PendingTwoFactor p = it->second;
  pending_.erase(it);
  if (p.expires <= now) return std::nullopt;
  return p;
}

void PendingTwoFactors::ReturnAfterWrongCode(std::string token_hash, PendingTwoFactor p) {
  // The last allowed wrong code leaves the entry out; before that it returns with its old expiry.
  if (++p.wrong_codes >= kPendingTwoFactorAttempts) return;
  std::lock_guard lock(mu_);
  pending_.emplace(std::move(token_hash), p);
}

size_t PendingTwoFactors::Size() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

}  // namespace ostrel::auth
