// The authentication service: passwords, throttles, sessions, tokens and API
// keys over the database, plus the route declaration registry. Created once
// at start-up and shared by the router, the handlers, the hub and the
// administration commands. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/pkg/runtime/context.h"
#include "core/pkg/runtime/error.h"
#include "core/pkg/runtime/time.h"
#include "core/pkg/types/records.h"
#include "server/internal/auth/audit.h"
#include "server/internal/auth/password.h"
#include "server/internal/auth/pending_two_factor.h"
#include "server/internal/auth/principal.h"
#include "server/internal/auth/route_registry.h"
#include "server/internal/auth/throttle.h"
#include "server/internal/secret/box.h"
#include "server/internal/store/gen/queries.h"
#include "server/internal/store/pg/pool.h"

namespace ostrel::auth {

// "unauthorized": every failed authentication; test with Is.
const Error& ErrUnauthorized();
// "too many requests; please try again later".
const Error& ErrTooManyRequests();
// "credential lookup failed": the database could not say whether a token or
// session is good. Not a refusal: callers answer 503, never 401. Test with Is.
const Error& ErrLookupFailed();

inline constexpr char kStageFull[] = "full";
inline constexpr char kStagePre2FA[] = "pre2fa";

inline constexpr auto kSessionLifetime = std::chrono::hours(24);
inline constexpr auto kAccessTokenLifetime = std::chrono::seconds(900);
inline constexpr auto kRefreshTokenLifetime = std::chrono::hours(24 * 30);
inline constexpr auto kBootstrapTokenLifetime = std::chrono::hours(24);

struct SessionData {
  std::string raw_token;  // the cookie value
  std::string id_hash;    // SHA-256 of raw_token, 32 bytes
  int64_t user_id = 0;
  std::string csrf_secret;  // 32 bytes
  std::string auth_stage;   // "full" or "pre2fa"
  Time expires_at;
  std::string user_agent;
  std::string ip;
};

// For tests: cheaper hashing and a controllable clock.
struct ServiceOptions {
  Argon2Params argon2 = DefaultArgon2Params();
  int hash_limit = 4;  // NewService lowers it to what the usable CPUs keep busy
  ClockFn clock;       // throttles' and pending sign-ins' clock; steady_clock when empty
};

// A freshly issued access and refresh token.
struct TokenPair {
  std::string access_token;
  std::string refresh_token;
  std::string refresh_lookup_id;
  store::pg::Uuid family_id{};
};

class Service {
 public:
  // pool must outlive the service. Audit appends take a database advisory
  // lock on one of its connections, so that other processes (the admin
  // command) never append beside them. box opens second-factor secrets.
  Service(store::pg::Pool& pool, std::shared_ptr<const secret::Box> box, ServiceOptions options = {});

  // Password sign-in with both throttles: ErrTooManyRequests (the address's
  // attempts, or too many attempts waiting on the name: refused unchecked),
  // ErrUnauthorized (unknown, disabled or wrong), ErrHashingBusy (too many
  // sign-ins already wait to be hashed), "querying user: %w". A match stored
  // with weaker parameters is rehashed.
  Result<store::gen::User> AuthenticatePassword(const Context& ctx, std::string_view username,
                                                std::string_view password, std::string_view client_addr);
  Result<std::string> HashPassword(std::string_view password) { return passwords_.Hash(password); }

  // A new 24-hour session (the user's oldest beyond ten are evicted).
  // Errors: "generating session id: %w", "generating csrf secret: %w",
  // "persisting session: %w".
  Result<SessionData> CreateSession(const Context& ctx, int64_t user_id, std::string_view auth_stage,
                                    std::string_view user_agent, std::string_view client_addr);
  // Errors: ErrUnauthorized, "session requires 2FA completion", "user
  // account is disabled", ErrLookupFailed (with the database's error).
  Result<Principal> AuthenticateSession(const Context& ctx, std::string_view raw_token);

  // An access token or API key, with or without "Bearer "; ErrUnauthorized
  // for anything else, ErrLookupFailed when the database did not answer.
  Result<Principal> AuthenticateToken(const Context& ctx, std::string_view authorization, std::string_view client_addr);

  // Deletes every session and revokes every token of the user (API keys
  // stay). Both steps are tried; the first failure is returned ("deleting
  // sessions: %w", "revoking tokens: %w").
  Error RevokeUserSessionsAndTokens(const Context& ctx, int64_t user_id);

  // --- audit chain (audit_log.cc) ---
  // Appends one row to the audit chain. Errors: "locking audit log: %w",
  // "reading last audit log: %w", "inserting audit log: %w"; callers
  // ignore them, since the action they record has happened.
  Error AppendAuditLog(const Context& ctx, const AuditEntry& entry);
  // Reads the newest 100,000 rows and checks their chain. Error: "fetching
  // audit logs: %w".
  Result<AuditChainVerdict> VerifyAuditLog(const Context& ctx);

  // --- first administrator (setup.cc) ---
  // A new one-time setup token, good for kBootstrapTokenLifetime; only its
  // SHA-256 is stored, replacing any earlier token. The text returned is the
  // only copy. Errors: "generating bootstrap token: %w", "storing bootstrap
  // token: %w".
  struct BootstrapToken {
    std::string token;
    Time expires_at;
  };
  Result<BootstrapToken> InitBootstrapToken(const Context& ctx);
  // Whether an active administrator exists ("counting active admins: %w").
  Result<bool> HasAdmin(const Context& ctx);
  // Creates the first administrator with the one-time bootstrap token.
  // Errors: "setup unavailable: active admin already exists", ErrUnauthorized
  // (no unexpired bootstrap row, or another token), "hashing admin password:
  // %w" (ErrPasswordTooShort inside), "creating first admin user: %w".
  Result<types::UserDTO> SetupFirstAdmin(const Context& ctx, std::string_view bootstrap_token,
                                         std::string_view username, std::string_view password,
                                         std::string_view display_name, std::string_view client_addr);

  // --- bearer tokens (token_pair.cc) ---
  // Generates and stores an access token (900 s) and a refresh token (30
  // days) of one family: family_id, or a new family named by the refresh
  // token's hash. device_name is the client's "User-Agent" (none when empty).
  // Errors: "generating token: %w", "storing access token: %w", "storing
  // refresh token: %w".
  Result<TokenPair> IssueTokenPair(const Context& ctx, int64_t user_id, std::optional<store::pg::Uuid> family_id,
                                   std::string_view device_name);

  // --- second factor (two_factor.cc) ---
  // A temporary "os_temp" token for a signed-in user who still owes a code.
  Result<std::string> BeginTwoFactor(int64_t user_id);
  // The user of temp_token when code is a current one-time code of the
  // user's confirmed second factor, newer than any accepted before; the
  // pending sign-in ends. ErrUnauthorized for every refusal; "storing
  // accepted code step: %w" when the database cannot record the code.
  Result<store::gen::User> CompleteTwoFactor(const Context& ctx, std::string_view temp_token, std::string_view code);

  store::gen::Queries& Queries() { return queries_; }
  RouteRegistry& Registry() { return registry_; }
  AccountThrottler& AccountThrottle() { return account_throttler_; }
  // The hashing slots every password check of the service shares.
  PasswordManager& Passwords() { return passwords_; }
  // The server is stopping: sign-ins waiting out their delay go on at once,
  // and those waiting for a hashing slot are refused (ErrHashingBusy).
  void StopWaiting();

 private:
  store::pg::Pool& pool_;
  store::gen::Queries queries_;  // over pool_
  const std::shared_ptr<const secret::Box> box_;
  PasswordManager passwords_;
  IPThrottler ip_throttler_;
  AccountThrottler account_throttler_;
  RouteRegistry registry_;
  PendingTwoFactors pending_2fa_;
  std::mutex audit_mu_;  // serialises audit appends so the hash chain stays linear
};

// The service start-up builds, with as many hashes at once as keep the usable CPUs busy.
std::unique_ptr<Service> NewService(store::pg::Pool& pool, std::shared_ptr<const secret::Box> box);

}  // namespace ostrel::auth
