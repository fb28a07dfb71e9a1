/*
 * Makes, splits and checks random tokens and session ids; each hash covers the text as handed out,
 * prefix included, so checking a presented token means hashing it as it is, without parsing.
 */
#include "server/internal/auth/tokens.h"

#include <fmt/format.h>

#include "core/pkg/runtime/base64.h"
#include "core/pkg/runtime/text.h"
#include "server/internal/auth/crypto.h"

namespace ostrel::auth {

Result<RawToken> GenerateOpaqueToken(std::string_view prefix) {
  auto lookup = RandomBytes(8);
  if (!lookup.ok()) return Error::Wrap("generating lookup id", lookup.error());
  auto secret = RandomBytes(32);
  if (!secret.ok()) return Error::Wrap("generating secret bytes", secret.error());
  RawToken t;
  t.lookup_id = HexLower(*lookup);
  t.secret = HexLower(*secret);
  t.full_token = fmt::format("{}_{}_{}", prefix, t.lookup_id, t.secret);
  t.hash = Sha256(t.full_token);
  return t;
}

Result<ParsedToken> ParseOpaqueToken(std::string_view text) {
  size_t last = text.rfind('_');
  // A "_" at position 0 leaves no room for a second one, and last - 1 would wrap around below.
  if (last == std::string_view::npos || last == 0) return Error::New("invalid token format");
  size_t prev = text.rfind('_', last - 1);
  if (prev == std::string_view::npos) return Error::New("invalid token format");
  // For "os_live_ab_cd", last is 10 and prev is 7, which gives os_live, ab and cd.
  ParsedToken p{std::string(text.substr(0, prev)), std::string(text.substr(prev + 1, last - prev - 1)),
                std::string(text.substr(last + 1))};
  if (p.prefix.empty() || p.lookup_id.empty() || p.secret.empty()) return Error::New("invalid token format");
  return p;
}

bool VerifyTokenHash(std::string_view text, std::string_view stored_hash) {
  // Anything but a full-length hash, an empty one included, never matches.
  if (stored_hash.size() != 32) return false;
  return ConstantTimeEqual(Sha256(text), stored_hash);
}

Result<SessionID> GenerateSessionID() {
  auto raw = RandomBytes(32);
  if (!raw.ok()) return Error::Wrap("generating session id", raw.error());
  SessionID s;
  s.raw_token = Base64RawUrlEncode(*raw);
  s.id = Sha256(s.raw_token);
  return s;
}

}  // namespace ostrel::auth
