// The authentication service: passwords, throttles, sessions, tokens and API
// keys over the database, plus the route declaration registry. Created once
// at start-up and shared by the router, the handlers, the hub and the
// administration commands. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/pkg/runtime/context.h"
#include "core/pkg/runtime/error.h"
#include "core/pkg/runtime/time.h"
#include "server/internal/auth/password.h"
#include "server/internal/auth/principal.h"
#include "server/internal/auth/route_registry.h"
#include "server/internal/auth/throttle.h"
#include "server/internal/secret/box.h"
#include "server/internal/store/gen/queries.h"

namespace ostrel::auth {

// "unauthorized": every failed authentication; test with Is.
const Error& ErrUnauthorized();
// "too many requests; please try again later".
const Error& ErrTooManyRequests();

inline constexpr char kStageFull[] = "full";
inline constexpr char kStagePre2FA[] = "pre2fa";

inline constexpr auto kSessionLifetime = std::chrono::hours(24);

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
  int hash_limit = 4;
  ClockFn clock;  // throttles' clock; steady_clock when empty
};

class Service {
 public:
  // queries must outlive the service; box may be null where nothing sealed is opened.
  Service(store::gen::Queries* queries, std::shared_ptr<const secret::Box> box, ServiceOptions options = {});

  // Password sign-in with both throttles: ErrTooManyRequests, ErrUnauthorized
  // (unknown, disabled or wrong), "querying user: %w". A match stored with
  // weaker parameters is rehashed.
  Result<store::gen::User> AuthenticatePassword(const Context& ctx, std::string_view username,
                                                std::string_view password, std::string_view client_addr);
  Result<std::string> HashPassword(std::string_view password) { return passwords_.Hash(password); }

  // A new 24-hour session (the user's oldest beyond ten are evicted).
  // Errors: "generating session id: %w", "generating csrf secret: %w",
  // "persisting session: %w".
  Result<SessionData> CreateSession(const Context& ctx, int64_t user_id, std::string_view auth_stage,
                                    std::string_view user_agent, std::string_view client_addr);
  // Errors: ErrUnauthorized, "session requires 2FA completion", "user
  // account is disabled".
  Result<Principal> AuthenticateSession(const Context& ctx, std::string_view raw_token);

  // An access token or API key, with or without "Bearer "; ErrUnauthorized
  // for anything else.
  Result<Principal> AuthenticateToken(const Context& ctx, std::string_view authorization, std::string_view client_addr);

  // Deletes every session and revokes every token of the user (API keys
  // stay); failures are ignored.
  void RevokeUserSessionsAndTokens(const Context& ctx, int64_t user_id);

  store::gen::Queries& Queries() { return *queries_; }
  const secret::Box* Box() const { return box_.get(); }
  RouteRegistry& Registry() { return registry_; }
  PasswordManager& Passwords() { return passwords_; }
  IPThrottler& IPThrottle() { return ip_throttler_; }
  AccountThrottler& AccountThrottle() { return account_throttler_; }
  std::string_view TotpIssuer() const { return "Ostrel"; }
  // Serialises audit appends so the hash chain stays linear.
  std::mutex& AuditMutex() { return audit_mu_; }

 private:
  store::gen::Queries* queries_;
  std::shared_ptr<const secret::Box> box_;
  PasswordManager passwords_;
  IPThrottler ip_throttler_;
  AccountThrottler account_throttler_;
  RouteRegistry registry_;
  std::mutex audit_mu_;
};

std::unique_ptr<Service> NewService(store::gen::Queries* queries, std::shared_ptr<const secret::Box> box);

}  // namespace ostrel::auth
