// Queries: the fixed set of named SQL statements, one method each.
//
// Every statement text starts with "-- name: <Name> <:one|:many|:exec>".
// Kinds: a ":one" method returns its row record or an error, ErrNoRows
// (pg::ErrNoRows(), "no rows in result set") when nothing matched; a ":many"
// method returns every matching row (empty when none) and never a partial
// list; an ":exec" method returns only an error. Database errors come back as
// the driver gives them ("ERROR: ... (SQLSTATE xxxxx)", see pg::SqlState).
// "now" is the database's transaction time.
//
// Queries holds only the handle it runs on, which must outlive it; it is as
// thread-safe as that handle (a Pool is). No statement spans a transaction
// with another.
//
// Note for callers: every UPDATE or DELETE on users is checked at commit by a
// trigger that refuses to leave no active administrator, also for updates
// that touch no role ("cannot remove or disable the last active administrator
// (SEC-AUTH-008)").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/runtime/context.h"
#include "server/internal/store/gen/models.h"
#include "server/internal/store/pg/dbtx.h"

namespace ostrel::store::gen {

class Queries {
 public:
  explicit Queries(pg::DBTX& db) : db_(&db) {}

  // api_keys
  Result<ApiKey> GetAPIKeyByLookupID(const Context& ctx, std::string_view lookup_id);
  // The live key and its owner when not deleted (else ErrNoRows).
  Result<WithOwner<ApiKey>> GetAPIKeyWithOwner(const Context& ctx, std::string_view lookup_id);
  Error UpdateAPIKeyLastUsed(const Context& ctx, const UpdateAPIKeyLastUsedParams& p);

  // audit_log
  Result<AuditLog> GetLastAuditLog(const Context& ctx);
  Result<AuditLog> InsertAuditLogWithID(const Context& ctx, const InsertAuditLogWithIDParams& p);
  Result<std::vector<AuditLog>> ListAuditLogs(const Context& ctx, const ListAuditLogsParams& p);

  // auth_tokens
  Result<AuthToken> CreateAuthToken(const Context& ctx, const CreateAuthTokenParams& p);
  Result<AuthToken> GetAuthTokenByLookupID(const Context& ctx, std::string_view lookup_id);
  // The unexpired token and its owner when not deleted (else ErrNoRows).
  Result<WithOwner<AuthToken>> GetAuthTokenWithOwner(const Context& ctx, std::string_view lookup_id);
  Error MarkAuthTokenUsed(const Context& ctx, std::string_view id);
  // Sets used_at only when the token was unused; ErrNoRows when it was used
  // already (a concurrent refresh with the same token loses).
  Result<AuthToken> MarkAuthTokenUsedIfUnused(const Context& ctx, std::string_view id);
  Error RevokeUserTokens(const Context& ctx, int64_t user_id);
  Error RevokeTokenFamily(const Context& ctx, const std::optional<pg::Uuid>& family_id);

  // bootstrap_token
  Result<BootstrapToken> GetBootstrapToken(const Context& ctx);
  // Stores the one bootstrap row, replacing any earlier one.
  Result<BootstrapToken> SetBootstrapToken(const Context& ctx, const SetBootstrapTokenParams& p);
  Error DeleteBootstrapToken(const Context& ctx);

  // event_log
  Result<EventLog> InsertEvent(const Context& ctx, const InsertEventParams& p);
  Result<std::vector<EventLog>> ListEventsSince(const Context& ctx, const ListEventsSinceParams& p);

  // incidents and incident_events
  Result<Incident> CreateIncident(const Context& ctx, const CreateIncidentParams& p);
  Result<IncidentEvent> CreateIncidentEvent(const Context& ctx, const CreateIncidentEventParams& p);
  Result<Incident> ResolveIncident(const Context& ctx, const ResolveIncidentParams& p);

  // monitors, monitor_state and heartbeats
  Result<Monitor> CreateMonitor(const Context& ctx, const CreateMonitorParams& p);
  Result<Monitor> GetMonitorByID(const Context& ctx, int64_t id);
  Result<std::vector<Monitor>> ListEnabledMonitors(const Context& ctx);
  Result<std::vector<Monitor>> ListMonitors(const Context& ctx);
  // Every monitor's id and row version, ordered by id, with its stored
  // health and last check: what a cache of monitors checks itself against,
  // and what changes with every check, in one narrow read.
  Result<MonitorVersions> ListMonitorVersions(const Context& ctx);
  // The digest ListMonitorVersions would return now, without the rows.
  Result<MonitorVersionsDigest> GetMonitorVersionsDigest(const Context& ctx);
  Error DeleteMonitor(const Context& ctx, int64_t id);
  // Stores the monitor's sealed secret envelope (which is bound to its id,
  // so it can only be made once the row exists).
  Error UpdateMonitorSecrets(const Context& ctx, int64_t id, std::string_view secrets_ct);
  Result<MonitorState> GetMonitorState(const Context& ctx, int64_t monitor_id);
  // The stored state of every monitor checked at least once, by monitor id.
  Result<std::vector<MonitorState>> ListMonitorStates(const Context& ctx);
  Result<MonitorState> UpsertMonitorState(const Context& ctx, const UpsertMonitorStateParams& p);
  Error InsertHeartbeat(const Context& ctx, const InsertHeartbeatParams& p);
  // Inserts the heartbeat and, in the same statement, sets the state row to
  // p.next if it still equals p.expected in every column. ErrNoRows when it
  // does not (or there is none): then only the heartbeat was written.
  Result<MonitorState> RecordSteadyCheck(const Context& ctx, const RecordSteadyCheckParams& p);

  // sessions
  Result<Session> CreateSession(const Context& ctx, const CreateSessionParams& p);
  Result<Session> GetSession(const Context& ctx, std::string_view id);
  Result<std::vector<Session>> ListUserSessions(const Context& ctx, int64_t user_id);
  Error EvictOldestUserSessions(const Context& ctx, const EvictOldestUserSessionsParams& p);
  Error UpdateSessionLastSeen(const Context& ctx, std::string_view id);
  Error DeleteUserSessions(const Context& ctx, int64_t user_id);
  Error DeleteSession(const Context& ctx, std::string_view id);

  // users, user_totp and recovery_codes
  Result<int32_t> CountActiveAdmins(const Context& ctx);
  Result<User> CreateUser(const Context& ctx, const CreateUserParams& p);
  Result<User> GetUserByID(const Context& ctx, int64_t id);
  Result<User> GetUserByUsernameCI(const Context& ctx, std::string_view username);
  Result<std::vector<User>> ListUsers(const Context& ctx);
  Result<User> UpdateUser(const Context& ctx, const UpdateUserParams& p);
  Result<User> UpdateUserPassword(const Context& ctx, const UpdateUserPasswordParams& p);
  Error SoftDeleteUser(const Context& ctx, int64_t id);
  Error DeleteUserTotp(const Context& ctx, int64_t user_id);
  Error DeleteUserRecoveryCodes(const Context& ctx, int64_t user_id);
  // The user's second-factor row (confirmed or not).
  Result<UserTotp> GetUserTotp(const Context& ctx, int64_t user_id);
  // Stores last_step only when it is later than the stored one, so a code's
  // time step is accepted at most once even under concurrent requests;
  // ErrNoRows otherwise (or when the user has no row).
  Result<UserTotp> UpdateUserTotpLastStep(const Context& ctx, const UpdateUserTotpLastStepParams& p);

 private:
  pg::DBTX* db_;
};

// A Queries over db (a pool, a lease or a single connection).
inline Queries New(pg::DBTX& db) { return Queries(db); }

}  // namespace ostrel::store::gen
