// Opaque tokens ("prefix_lookup_secret") and session ids. Only the SHA-256
// of a token's whole text is ever stored.
#pragma once

#include <string>
#include <string_view>

#include "core/pkg/runtime/error.h"

namespace ostrel::auth {

inline constexpr char kPrefixAccess[] = "osa";
inline constexpr char kPrefixRefresh[] = "osr";
inline constexpr char kPrefixAPIKey[] = "os_live";
inline constexpr char kPrefixTemp[] = "os_temp";

struct RawToken {
  std::string full_token;  // the text handed out
  std::string lookup_id;   // 16 lower-case hex digits
  std::string secret;      // 64 lower-case hex digits
  std::string hash;        // SHA-256 of full_token, 32 bytes
};

Result<RawToken> GenerateOpaqueToken(std::string_view prefix);

struct ParsedToken {
  std::string prefix, lookup_id, secret;
};
// Splits at the last two "_" (a prefix may contain "_"); "invalid token
// format" when either is missing or a part is empty.
Result<ParsedToken> ParseOpaqueToken(std::string_view text);

// Whether stored_hash (32 bytes) is the SHA-256 of text; constant time.
bool VerifyTokenHash(std::string_view text, std::string_view stored_hash);

struct SessionID {
  std::string raw_token;  // the cookie value: 32 random bytes, unpadded URL-safe base64 (43 characters)
  std::string id;         // SHA-256 of raw_token, 32 bytes
};
Result<SessionID> GenerateSessionID();

}  // namespace ostrel::auth
