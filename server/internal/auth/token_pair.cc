// Issuing bearer token pairs.
#include <algorithm>

#include "core/pkg/runtime/text.h"
#include "server/internal/auth/service.h"
#include "server/internal/auth/tokens.h"

namespace ostrel::auth {

// Both tokens are generated before the first row is written, so a failure of the random source
// stores nothing.
Result<TokenPair> Service::IssueTokenPair(const Context& ctx, int64_t user_id, std::optional<store::pg::Uuid> family_id,
                                          std::string_view device_name) {
  auto access = GenerateOpaqueToken(kPrefixAccess);
  if (!access.ok()) return Error::Wrap("generating token", access.error());
  auto refresh = GenerateOpaqueToken(kPrefixRefresh);
  if (!refresh.ok()) return Error::Wrap("generating token", refresh.error());

  // Without a family_id the pair starts a family of its own, named by the first bytes of the
  // refresh token's hash; a given one keeps the pair in that family.
  store::pg::Uuid family{};
  if (family_id) {
    family = *family_id;
  } else {
    std::copy_n(refresh->hash.begin(), family.size(), family.begin());
  }
  // Header bytes need not be UTF-8, which a text column refuses.
  std::string device = ValidUtf8(device_name);
  // NUL is valid UTF-8, but PostgreSQL text cannot hold it.
  std::erase(device, '\0');

  Time now = Time::Now();
  store::gen::CreateAuthTokenParams p;
  p.id = access->hash;
  p.lookup_id = access->lookup_id;
  p.kind = "access";
  p.family_id = family;
  p.user_id = user_id;
  if (!device.empty()) p.device_name = device;
  p.expires_at = now.Add(kAccessTokenLifetime);
  if (auto row = queries_.CreateAuthToken(ctx, p); !row.ok()) {
    return Error::Wrap("storing access token", row.error());
  }
  // The same params serve the second row: family, user and device carry over, and the fields that
  // differ are overwritten here.
  p.id = refresh->hash;
  p.lookup_id = refresh->lookup_id;
  p.kind = "refresh";
  p.expires_at = now.Add(kRefreshTokenLifetime);
  if (auto row = queries_.CreateAuthToken(ctx, p); !row.ok()) {
    return Error::Wrap("storing refresh token", row.error());
  }
  return TokenPair{access->full_token, refresh->full_token, refresh->lookup_id, family};
}

}  // namespace ostrel::auth
