/*
 * Checks passwords, session cookies, access tokens and API keys against the database, and creates
 * and revokes sessions. A password attempt passes the address limit, then the delay on its name,
 * then a hashing slot. CreateSession hands out a raw token, and AuthenticateSession later finds
 * the row by that token's SHA-256. When a credential's row cannot be read, a missing row is a
 * refusal, while any other failure is reported apart, so a database outage does not look like a
 * bad credential.
 */
#include "server/internal/auth/service.h"

#include "core/pkg/runtime/required.h"
#include "core/pkg/runtime/text.h"
#include "server/internal/auth/crypto.h"
#include "server/internal/auth/tokens.h"
#include "server/internal/netx/ip.h"
#include "server/internal/store/pg/errors.h"

namespace ostrel::auth {

namespace {

// With the new one, a user keeps at most ten sessions.
constexpr int kKeptOtherSessions = 9;

// The address as the database stores it: none when it does not parse.
std::optional<std::string> StoredIp(std::string_view addr) {
  auto ip = netx::IpAddr::Parse(TrimSpace(addr));
  if (!ip) return std::nullopt;
  return ip->ToString();
}

Principal FromUser(const store::gen::User& u, std::string_view method) {
  Principal p;
  p.user_id = u.id;
  p.username = u.username;
  p.display_name = u.display_name;
  p.role = u.role;
  p.auth_method = std::string(method);
  return p;
}

// A failed look-up of a credential's row: no such row is a refusal, any
// other failure leaves the credential's validity unknown.
Error LookupRefusal(const Error& err) {
  if (err.Is(store::pg::ErrNoRows())) return ErrUnauthorized();
  // ErrLookupFailed goes in as a cause so that callers can test for it with Is, beside the
  // database's own error.
  return Error::WithCauses(ErrLookupFailed().Text() + ": " + err.Text(), {ErrLookupFailed(), err});
}

}  // namespace

const Error& ErrLookupFailed() {
  static const Error e = Error::New("credential lookup failed");
  return e;
}

const Error& ErrUnauthorized() {
  static const Error e = Error::New("unauthorized");
  return e;
}

const Error& ErrTooManyRequests() {
  static const Error e = Error::New("too many requests; please try again later");
  return e;
}

// One address gets 30 attempts in 60 seconds. Both throttles and the pending sign-ins take the
// same clock, so a test can move them together.
Service::Service(store::pg::Pool& pool, std::shared_ptr<const secret::Box> box, ServiceOptions options)
    : pool_(pool),
      queries_(pool),
      box_(Required(std::move(box), "secret box")),
      passwords_(options.argon2, options.hash_limit),
      ip_throttler_(30, std::chrono::seconds(60), options.clock),
      account_throttler_(options.clock),
      pending_2fa_(options.clock) {}

std::unique_ptr<Service> NewService(store::pg::Pool& pool, std::shared_ptr<const secret::Box> box) {
  ServiceOptions options;
  options.hash_limit = HashSlotsFor(options.argon2, UsableCpus(), options.hash_limit);
  return std::make_unique<Service>(pool, std::move(box), options);
}

Result<store::gen::User> Service::AuthenticatePassword(const Context& ctx, std::string_view username,
                                                       std::string_view password, std::string_view client_addr) {
  // The address comes first, so an attempt refused here never touches the name's delay or a
  // hashing slot.
  if (!ip_throttler_.Allow(client_addr)) return ErrTooManyRequests();

  // Keyed as the look-up matches names, so "Admin" and "admin" share a delay.
  auto turn = account_throttler_.Admit(ToLower(username));
  if (!turn) return ErrTooManyRequests();  // enough attempts on the name wait already
  (void)turn->Wait(ctx);                   // the attempt goes on however the wait ended

  // Every way below costs one verification, so a full line of waiting
  // hashes refuses them all alike (ErrHashingBusy), whoever the user is.
  auto user = queries_.GetUserByUsernameCI(ctx, username);
  if (!user.ok()) {
    if (user.error().Is(store::pg::ErrNoRows())) {
      // Only a busy hasher matters here; whatever else the dummy check returns, an unknown name
      // ends as unauthorized.
      if (Error err = passwords_.DummyVerify(password, ctx); err.Is(ErrHashingBusy())) return err;
      return ErrUnauthorized();
    }
    return Error::Wrap("querying user", user.error());
  }
  auto verified = passwords_.Verify(password, user->password_hash, ctx, SlotWait::kBounded);
  if (!verified.ok() && verified.error().Is(ErrHashingBusy())) return verified.error();
  // Tested after the verification, so a disabled account costs the same work as a wrong password
  // and gets the same answer. A verification error other than a busy hasher counts as no match.
  if (user->disabled_at || !verified.ok() || !verified->matches) return ErrUnauthorized();

  // Reached only by a match on an active account, under the same lowered name that Admit was
  // given.
  account_throttler_.RecordSuccess(ToLower(username));
  if (verified->needs_rehash) {
    // The sign-in has already succeeded, so a failed hash or update is ignored and the old hash
    // stays. must_change_password is passed back as it was, because the same statement writes it.
    if (auto rehashed = passwords_.Hash(password, ctx); rehashed.ok()) {
      (void)queries_.UpdateUserPassword(
          ctx, {.id = user->id, .password_hash = *rehashed, .must_change_password = user->must_change_password});
    }
  }
  return std::move(*user);
}

void Service::StopWaiting() {
  // AuthenticatePassword can block in two places, first on the name's delay and then on a hashing
  // slot, so both have to be released.
  account_throttler_.StopWaiting();
  passwords_.StopWaiting();
}

Result<SessionData> Service::CreateSession(const Context& ctx, int64_t user_id, std::string_view auth_stage,
                                           std::string_view user_agent, std::string_view client_addr) {
  auto sid = GenerateSessionID();
  if (!sid.ok()) return sid.error();
  auto csrf = RandomBytes(32);
  if (!csrf.ok()) return Error::Wrap("generating csrf secret", csrf.error());
  Time expires = Time::Now().Add(kSessionLifetime);

  (void)queries_.EvictOldestUserSessions(ctx, {.user_id = user_id, .offset = kKeptOtherSessions});

  // The eviction has run by now with an offset of nine: of ten sessions the oldest goes, nine
  // stay, and this row makes ten again. Its result is ignored, so a failed clean-up does not stop
  // the sign-in.
  store::gen::CreateSessionParams p;
  p.id = sid->id;
  p.user_id = user_id;
  p.csrf_secret = *csrf;
  p.expires_at = expires;
  if (!user_agent.empty()) p.user_agent = std::string(user_agent);
  p.ip = StoredIp(client_addr);
  p.auth_stage = std::string(auth_stage);
  if (auto row = queries_.CreateSession(ctx, p); !row.ok()) return Error::Wrap("persisting session", row.error());

  SessionData s;
  // The raw token leaves only here; the row was given just its hash.
  s.raw_token = sid->raw_token;
  s.id_hash = sid->id;
  s.user_id = user_id;
  s.csrf_secret = *csrf;
  s.auth_stage = std::string(auth_stage);
  s.expires_at = expires;
  s.user_agent = std::string(user_agent);
  // The address in its parsed form, or empty when none was stored.
  s.ip = p.ip.value_or("");
  return s;
}

Result<Principal> Service::AuthenticateSession(const Context& ctx, std::string_view raw_token) {
  std::string id = Sha256(raw_token);
  auto session = queries_.GetSession(ctx, id);
  if (!session.ok()) return LookupRefusal(session.error());
  // Tested before the owner is read, so an unfinished sign-in gets this answer even when the
  // account is disabled.
  if (session->auth_stage != kStageFull) return Error::New("session requires 2FA completion");
  auto user = queries_.GetUserByID(ctx, session->user_id);
  if (!user.ok()) return LookupRefusal(user.error());
  if (user->disabled_at) return Error::New("user account is disabled");
  (void)queries_.UpdateSessionLastSeen(ctx, id);
  Principal p = FromUser(*user, kMethodSession);
  p.session_id = id;
  p.csrf_secret = session->csrf_secret;
  return p;
}

Result<Principal> Service::AuthenticateToken(const Context& ctx, std::string_view authorization,
                                             std::string_view client_addr) {
  std::string_view text = authorization;
  // The scheme is optional and matched exactly, with one space. "Bearer " alone leaves nothing and
  // is refused as empty, while "bearer x" keeps its first word and is refused later.
  if (text.size() > 6 && text.substr(0, 7) == "Bearer ") text = text.substr(7);
  text = TrimSpace(text);
  if (text.empty()) return ErrUnauthorized();
  auto parsed = ParseOpaqueToken(text);
  if (!parsed.ok()) return ErrUnauthorized();

  if (parsed->prefix == kPrefixAccess) {
    // The token and its owner in one statement: this runs on every request.
    auto row = queries_.GetAuthTokenWithOwner(ctx, parsed->lookup_id);
    if (!row.ok()) return LookupRefusal(row.error());
    const auto& token = row->credential;
    // The row was found by the lookup id, which is only part of the text, so the whole text must
    // still match the stored hash. For an access token that hash is the row's id.
    if (token.revoked_at || !VerifyTokenHash(text, token.id)) return ErrUnauthorized();
    if (row->owner.disabled_at) return ErrUnauthorized();
    return FromUser(row->owner, kMethodToken);
  }
  if (parsed->prefix == kPrefixAPIKey) {
    auto row = queries_.GetAPIKeyWithOwner(ctx, parsed->lookup_id);
    if (!row.ok()) return LookupRefusal(row.error());
    const auto& key = row->credential;
    if (!VerifyTokenHash(text, key.secret_hash)) return ErrUnauthorized();
    if (row->owner.disabled_at) return ErrUnauthorized();
    (void)queries_.UpdateAPIKeyLastUsed(ctx, {.id = key.id, .last_used_ip = StoredIp(client_addr)});
    Principal p = FromUser(row->owner, kMethodAPIKey);
    // HasPermission intersects these with the owner's role; an empty list leaves the role
    // undivided.
    p.scopes = key.scopes;
    return p;
  }
  // A token with any other prefix, such as a refresh token, ends here.
  return ErrUnauthorized();
}

Error Service::RevokeUserSessionsAndTokens(const Context& ctx, int64_t user_id) {
  // Neither statement depends on the other's result, so an error can come back with the other half
  // already done.
  Error sessions = queries_.DeleteUserSessions(ctx, user_id);
  Error tokens = queries_.RevokeUserTokens(ctx, user_id);
  if (sessions) return Error::Wrap("deleting sessions", sessions);
  if (tokens) return Error::Wrap("revoking tokens", tokens);
  return {};
}

}  // namespace ostrel::auth
