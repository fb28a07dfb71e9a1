// Statements on sessions, auth_tokens, api_keys and bootstrap_token.
#include "server/internal/store/gen/queries.h"
#include "server/internal/store/gen/scan.h"

namespace ostrel::store::gen {
using namespace internal;

namespace {

// The numbers $1 to $7 must match the order of the Args chain in CreateSession. RETURNING takes
// its columns from kSessionRow, as the session SELECTs do, so a row has the same shape wherever it
// comes from.
constexpr std::string_view kCreateSession = kSql<
    "-- name: CreateSession :one\n"
    "INSERT INTO sessions (id, user_id, csrf_secret, expires_at, user_agent, ip, auth_stage)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING ",
    kColumnList<kSessionRow>>;

// An expired session gives no row, just like an unknown id, even while it is still in the table.
constexpr std::string_view kGetSession = kSql<
    "-- name: GetSession :one\n"
    "SELECT ",
    kColumnList<kSessionRow>, " FROM sessions WHERE id = $1 AND expires_at > now()">;

constexpr std::string_view kListUserSessions = kSql<
    "-- name: ListUserSessions :many\n"
    "SELECT ",
    kColumnList<kSessionRow>, " FROM sessions WHERE user_id = $1 AND expires_at > now() ORDER BY created_at DESC">;

// Sorts the user's sessions newest first, skips the first $2 and deletes the rest: with 7 sessions
// and an offset of 5, the two oldest go. The id breaks ties between equal created_at values, so
// the choice does not vary. Expired sessions are not filtered out and can take up places among
// those kept.
constexpr std::string_view kEvictOldestUserSessions =
    "-- name: EvictOldestUserSessions :exec\n"
    "DELETE FROM sessions WHERE id IN ("
    "SELECT id FROM sessions WHERE user_id = $1 ORDER BY created_at DESC, id DESC OFFSET $2)";

// There is no expiry check, and an unknown id is no SQL error: the update then touches no row.
constexpr std::string_view kUpdateSessionLastSeen =
    "-- name: UpdateSessionLastSeen :exec\n"
    "UPDATE sessions SET last_seen_at = now() WHERE id = $1";

constexpr std::string_view kDeleteUserSessions =
    "-- name: DeleteUserSessions :exec\n"
    "DELETE FROM sessions WHERE user_id = $1";

constexpr std::string_view kDeleteSession =
    "-- name: DeleteSession :exec\n"
    "DELETE FROM sessions WHERE id = $1";

// A token has two identifiers: the lookup queries search by lookup_id, while the statements that
// mark it used take id.
constexpr std::string_view kCreateAuthToken = kSql<
    "-- name: CreateAuthToken :one\n"
    "INSERT INTO auth_tokens (id, lookup_id, kind, family_id, user_id, device_name, expires_at)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING ",
    kColumnList<kAuthTokenRow>>;

// Filters on expiry alone, so tokens already used or revoked still come back and the caller has to
// look at used_at and revoked_at. It is a fragment without a name line, so that the plain lookup
// and the one with the owner share one condition.
constexpr pg::SqlText kLiveAuthToken =
    kJoin<"SELECT ", kColumnList<kAuthTokenRow>, " FROM auth_tokens WHERE lookup_id = $1 AND expires_at > now()">;

constexpr std::string_view kGetAuthTokenByLookupID = kSql<"-- name: GetAuthTokenByLookupID :one\n", kLiveAuthToken>;

// The credential's columns, then its owner's (none when the owner is
// deleted): one round trip for the check that runs on every request.
template <pg::SqlText credential_query>
constexpr pg::SqlText kWithOwner =
    kJoin<"WITH c AS (", credential_query, ") SELECT c.*, u.* FROM c JOIN LATERAL (SELECT ", kColumnList<kUserRow>,
          " FROM users WHERE id = c.user_id AND deleted_at IS NULL) u ON true">;

// The join is an inner one: a token whose owner is deleted gives no row at all, not a token with
// empty user columns.
constexpr std::string_view kGetAuthTokenWithOwner =
    kSql<"-- name: GetAuthTokenWithOwner :one\n", kWithOwner<kLiveAuthToken>>;

// Overwrites an earlier used_at without telling that there was one; MarkAuthTokenUsedIfUnused is
// the statement that can tell.
constexpr std::string_view kMarkAuthTokenUsed =
    "-- name: MarkAuthTokenUsed :exec\n"
    "UPDATE auth_tokens SET used_at = now() WHERE id = $1";

// Test and write are one statement. When two calls race for the same token under PostgreSQL's
// default isolation, the second waits for the first to commit, checks used_at again and returns no
// row. With a separate SELECT before the UPDATE, both could see the token as unused.
constexpr std::string_view kMarkAuthTokenUsedIfUnused = kSql<
    "-- name: MarkAuthTokenUsedIfUnused :one\n"
    "UPDATE auth_tokens SET used_at = now() WHERE id = $1 AND used_at IS NULL RETURNING ",
    kColumnList<kAuthTokenRow>>;

// Has no condition on revoked_at, so tokens revoked earlier get the new time as well.
constexpr std::string_view kRevokeUserTokens =
    "-- name: RevokeUserTokens :exec\n"
    "UPDATE auth_tokens SET revoked_at = now() WHERE user_id = $1";

// A NULL $1 matches nothing, since a comparison with NULL is not true in SQL, so tokens without a
// family cannot be revoked together this way.
constexpr std::string_view kRevokeTokenFamily =
    "-- name: RevokeTokenFamily :exec\n"
    "UPDATE auth_tokens SET revoked_at = now() WHERE family_id = $1";

// Unlike the auth token lookup, this one leaves out revoked rows. A NULL expires_at means the key
// does not expire; without that test, the comparison with now() would give NULL and drop the row.
constexpr pg::SqlText kLiveApiKey =
    kJoin<"SELECT ", kColumnList<kApiKeyRow>,
          " FROM api_keys WHERE lookup_id = $1 AND revoked_at IS NULL AND (expires_at IS NULL OR expires_at > now())">;

constexpr std::string_view kGetAPIKeyByLookupID = kSql<"-- name: GetAPIKeyByLookupID :one\n", kLiveApiKey>;

// Deleting the owner also stops the key from being found here, though the key's own row is
// unchanged.
constexpr std::string_view kGetAPIKeyWithOwner = kSql<"-- name: GetAPIKeyWithOwner :one\n", kWithOwner<kLiveApiKey>>;

// The address is overwritten each time, so a NULL $2 clears the one stored before.
constexpr std::string_view kUpdateAPIKeyLastUsed =
    "-- name: UpdateAPIKeyLastUsed :exec\n"
    "UPDATE api_keys SET last_used_at = now(), last_used_ip = $2 WHERE id = $1";

// An expired token gives no row but stays in the table until it is replaced or deleted.
constexpr std::string_view kGetBootstrapToken = kSql<
    "-- name: GetBootstrapToken :one\n"
    "SELECT ",
    kColumnList<kBootstrapTokenRow>, " FROM bootstrap_token WHERE expires_at > now()">;

// There is at most one row: a new token replaces the one before.
constexpr std::string_view kSetBootstrapToken = kSql<
    "-- name: SetBootstrapToken :one\n"
    "INSERT INTO bootstrap_token (id, token_hash, expires_at) VALUES (true, $1, $2)"
    " ON CONFLICT (id) DO UPDATE SET token_hash = EXCLUDED.token_hash, expires_at = EXCLUDED.expires_at"
    " RETURNING ",
    kColumnList<kBootstrapTokenRow>>;

// No WHERE clause: it empties the table, whether or not the token has expired.
constexpr std::string_view kDeleteBootstrapToken =
    "-- name: DeleteBootstrapToken :exec\n"
    "DELETE FROM bootstrap_token";

}  // namespace

// One reads the row that RETURNING sends back, so the caller gets the session as stored without a
// second query.
Result<Session> Queries::CreateSession(const Context& ctx, const CreateSessionParams& p) {
  return One<Session>(*db_, ctx, kCreateSession,
                      pg::Args()
                          .Bytes(p.id)
                          .Int64(p.user_id)
                          .Bytes(p.csrf_secret)
                          .OptTime(p.expires_at)
                          .OptText(p.user_agent)
                          .OptInet(p.ip)
                          .Text(p.auth_stage));
}

Result<Session> Queries::GetSession(const Context& ctx, std::string_view id) {
  return One<Session>(*db_, ctx, kGetSession, pg::Args().Bytes(id));
}

Result<std::vector<Session>> Queries::ListUserSessions(const Context& ctx, int64_t user_id) {
  return Many<Session>(*db_, ctx, kListUserSessions, pg::Args().Int64(user_id));
}

// p.offset is the number of newest sessions to keep; 0 deletes all sessions of the user.
Error Queries::EvictOldestUserSessions(const Context& ctx, const EvictOldestUserSessionsParams& p) {
  return Exec(*db_, ctx, kEvictOldestUserSessions, pg::Args().Int64(p.user_id).Int32(p.offset));
}

Error Queries::UpdateSessionLastSeen(const Context& ctx, std::string_view id) {
  return Exec(*db_, ctx, kUpdateSessionLastSeen, pg::Args().Bytes(id));
}

// The rows are gone afterwards, whereas RevokeUserTokens keeps the user's tokens and sets a time
// on them.
Error Queries::DeleteUserSessions(const Context& ctx, int64_t user_id) {
  return Exec(*db_, ctx, kDeleteUserSessions, pg::Args().Int64(user_id));
}

Error Queries::DeleteSession(const Context& ctx, std::string_view id) {
  return Exec(*db_, ctx, kDeleteSession, pg::Args().Bytes(id));
}

Result<AuthToken> Queries::CreateAuthToken(const Context& ctx, const CreateAuthTokenParams& p) {
  return One<AuthToken>(*db_, ctx, kCreateAuthToken,
                        pg::Args()
                            .Bytes(p.id)
                            .Text(p.lookup_id)
                            .Text(p.kind)
                            .OptUuid(p.family_id)
                            .Int64(p.user_id)
                            .OptText(p.device_name)
                            .OptTime(p.expires_at));
}

Result<WithOwner<AuthToken>> Queries::GetAuthTokenWithOwner(const Context& ctx, std::string_view lookup_id) {
  return One<WithOwner<AuthToken>>(*db_, ctx, kGetAuthTokenWithOwner, pg::Args().Text(lookup_id));
}

Result<AuthToken> Queries::GetAuthTokenByLookupID(const Context& ctx, std::string_view lookup_id) {
  return One<AuthToken>(*db_, ctx, kGetAuthTokenByLookupID, pg::Args().Text(lookup_id));
}

Error Queries::MarkAuthTokenUsed(const Context& ctx, std::string_view id) {
  return Exec(*db_, ctx, kMarkAuthTokenUsed, pg::Args().Bytes(id));
}

// No row means that the id is unknown or the token was used before; the query does not tell the
// two apart.
Result<AuthToken> Queries::MarkAuthTokenUsedIfUnused(const Context& ctx, std::string_view id) {
  return One<AuthToken>(*db_, ctx, kMarkAuthTokenUsedIfUnused, pg::Args().Bytes(id));
}

Error Queries::RevokeUserTokens(const Context& ctx, int64_t user_id) {
  return Exec(*db_, ctx, kRevokeUserTokens, pg::Args().Int64(user_id));
}

Error Queries::RevokeTokenFamily(const Context& ctx, const std::optional<pg::Uuid>& family_id) {
  return Exec(*db_, ctx, kRevokeTokenFamily, pg::Args().OptUuid(family_id));
}

Result<WithOwner<ApiKey>> Queries::GetAPIKeyWithOwner(const Context& ctx, std::string_view lookup_id) {
  return One<WithOwner<ApiKey>>(*db_, ctx, kGetAPIKeyWithOwner, pg::Args().Text(lookup_id));
}

Result<ApiKey> Queries::GetAPIKeyByLookupID(const Context& ctx, std::string_view lookup_id) {
  return One<ApiKey>(*db_, ctx, kGetAPIKeyByLookupID, pg::Args().Text(lookup_id));
}

// The id is bound first although the SQL text mentions $2 before $1: the Args chain follows the
// numbers, not the text.
Error Queries::UpdateAPIKeyLastUsed(const Context& ctx, const UpdateAPIKeyLastUsedParams& p) {
  return Exec(*db_, ctx, kUpdateAPIKeyLastUsed, pg::Args().Int64(p.id).OptInet(p.last_used_ip));
}

Result<BootstrapToken> Queries::GetBootstrapToken(const Context& ctx) {
  return One<BootstrapToken>(*db_, ctx, kGetBootstrapToken);
}

// First use and replacement take the same path. The id is fixed to true, so a second insert
// conflicts with the existing row and becomes an update, and RETURNING gives the row in both
// cases.
Result<BootstrapToken> Queries::SetBootstrapToken(const Context& ctx, const SetBootstrapTokenParams& p) {
  return One<BootstrapToken>(*db_, ctx, kSetBootstrapToken, pg::Args().Bytes(p.token_hash).Time(p.expires_at));
}

Error Queries::DeleteBootstrapToken(const Context& ctx) { return Exec(*db_, ctx, kDeleteBootstrapToken); }

}  // namespace ostrel::store::gen
