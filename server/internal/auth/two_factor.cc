// The second step of an API sign-in: a one-time code of the user's
// confirmed second factor.
#include "server/internal/auth/crypto.h"
#include "server/internal/auth/service.h"
#include "server/internal/auth/tokens.h"
#include "server/internal/auth/totp.h"
#include "server/internal/store/pg/errors.h"

namespace ostrel::auth {

Result<std::string> Service::BeginTwoFactor(int64_t user_id) {
  auto t = GenerateOpaqueToken(kPrefixTemp);
  if (!t.ok()) return Error::Wrap("generating token", t.error());
  pending_2fa_.Add(t->hash, user_id);
  return t->full_token;
}

Result<store::gen::User> Service::CompleteTwoFactor(const Context& ctx, std::string_view temp_token,
                                                    std::string_view code) {
  std::string key = Sha256(temp_token);
  auto pending = pending_2fa_.Take(key);
  if (!pending) return ErrUnauthorized();

  auto user = queries_.GetUserByID(ctx, pending->user_id);
  if (!user.ok() || user->disabled_at) return ErrUnauthorized();
  auto totp = queries_.GetUserTotp(ctx, user->id);
  if (!totp.ok() || !totp->confirmed_at) return ErrUnauthorized();
  auto secret = box_->Decrypt(totp->secret_ct, "totp", "user_totp", "secret_ct", std::to_string(user->id));
  if (!secret.ok()) return ErrUnauthorized();
  auto raw = Base32Decode(*secret);
  if (!raw.ok()) return ErrUnauthorized();

  auto step = MatchTotp(*raw, code, Time::Now(), totp->last_step);
  if (!step) {
    pending_2fa_.ReturnAfterWrongCode(std::move(key), *pending);
    return ErrUnauthorized();
  }
  // Only one request can move last_step past this step, so a code is good
  // once even when it is sent twice at the same moment.
  auto stored = queries_.UpdateUserTotpLastStep(ctx, {.user_id = user->id, .last_step = *step});
  if (!stored.ok()) {
    if (stored.error().Is(store::pg::ErrNoRows())) return ErrUnauthorized();
    return Error::Wrap("storing accepted code step", stored.error());
  }
  return std::move(*user);
}

}  // namespace ostrel::auth
