// Row and parameter records of the named statements.
//
// Row records list the table's columns in table order. Conventions: ids and
// counts are int64_t unless noted; nullable columns are std::optional; every
// timestamptz is std::optional<Time>, required columns included; bytea is a
// std::string of raw bytes (an empty one is sent as NULL); jsonb is the JSON
// text (normalised by the server on the way back: never compare or hash it
// byte-wise); inet is the address text; uuid is pg::Uuid.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/pkg/runtime/time.h"
#include "server/internal/store/pg/codec.h"

namespace ostrel::store::gen {

using OptTime = std::optional<Time>;
using OptText = std::optional<std::string>;
using OptInt64 = std::optional<int64_t>;
using OptIp = std::optional<std::string>;

// ---- rows ----

struct User {
  int64_t id = 0;
  std::string username;
  OptText username_ci;
  std::string display_name;
  std::string role;
  std::string password_hash;
  bool must_change_password = false;
  OptTime disabled_at;
  OptTime deleted_at;
  bool totp_required = false;
  std::string prefs;  // JSON
  OptTime created_at;
  OptTime updated_at;
};

struct UserTotp {
  int64_t user_id = 0;
  std::string secret_ct;
  OptTime confirmed_at;
  int64_t last_step = 0;
};

struct Monitor {
  int64_t id = 0;
  std::string name;
  std::string type;
  std::string config;  // JSON
  OptText secrets_ct;
  OptInt64 parent_id;
  bool enabled = false;
  int32_t interval_s = 0;
  int32_t timeout_s = 0;
  int32_t retries = 0;
  int32_t fail_threshold = 0;
  int32_t resend_interval_s = 0;
  bool upside_down = false;
  bool tls_verify_disabled = false;
  std::string push_token_hash;  // bytes
  OptInt64 created_by;
  OptTime created_at;
  OptTime updated_at;
};

// A monitor's identity and row version, and its stored health and last check
// (empty and null when never checked): the version (the row's transaction
// id) changes with every write to the row, whoever makes it.
struct MonitorVersion {
  int64_t id = 0;
  int64_t version = 0;
  std::string health;
  OptTime last_check_at;
};

// A summary of every MonitorVersion: their number and a 64-bit hash of all
// their fields. It changes whenever any of them does (but for a hash
// collision), so an unchanged list needs no rows sent. state_hash covers
// the same but the last check time, and the time each health began in its
// place: it changes when a monitor, its health or the start of that health
// does, not with every check.
struct MonitorVersionsDigest {
  int64_t rows = 0;
  int64_t hash = 0;
  int64_t state_hash = 0;

  friend bool operator==(const MonitorVersionsDigest&, const MonitorVersionsDigest&) = default;
};

// Every monitor's version, in id order, and their digest, read together.
struct MonitorVersions {
  std::vector<MonitorVersion> rows;
  MonitorVersionsDigest digest;
};

struct MonitorState {
  int64_t monitor_id = 0;
  std::string health;
  OptText last_confirmed;
  int32_t consecutive_failures = 0;
  OptTime first_failure_at;
  OptTime since;
  OptTime last_check_at;
  OptTime next_check_at;
  OptInt64 open_incident_id;
};

struct Session {
  std::string id;  // bytes
  int64_t user_id = 0;
  std::string csrf_secret;  // bytes
  OptTime created_at;
  OptTime last_seen_at;
  OptTime expires_at;
  OptText user_agent;
  OptIp ip;
  std::string auth_stage;
};

struct AuthToken {
  std::string id;  // bytes
  std::string lookup_id;
  std::string kind;
  std::optional<pg::Uuid> family_id;
  int64_t user_id = 0;
  OptText device_name;
  OptTime issued_at;
  OptTime expires_at;
  OptTime used_at;
  OptTime revoked_at;
};

struct ApiKey {
  int64_t id = 0;
  std::string lookup_id;
  std::string secret_hash;  // bytes
  int64_t user_id = 0;
  std::string name;
  std::vector<std::string> scopes;
  OptTime expires_at;
  OptTime last_used_at;
  OptIp last_used_ip;
  OptTime revoked_at;
  OptTime created_at;
};

// A credential row with its owner's row, read in one statement.
template <typename Credential>
struct WithOwner {
  Credential credential;
  User owner;
};

struct AuditLog {
  int64_t id = 0;
  OptTime at;
  OptInt64 actor_user_id;
  std::string actor_label;
  std::string action;
  OptText object_type;
  OptText object_id;
  std::string outcome;
  OptIp ip;
  std::string detail;     // JSON
  std::string prev_hash;  // bytes
  std::string row_hash;   // bytes
};

struct EventLog {
  int64_t seq = 0;
  OptTime at;
  std::string type;
  std::string payload;  // JSON
};

struct Incident {
  int64_t id = 0;
  int64_t monitor_id = 0;
  OptTime opened_at;
  OptTime first_failure_at;
  OptTime resolved_at;
  OptTime last_notified_at;
};

struct IncidentEvent {
  int64_t id = 0;
  int64_t incident_id = 0;
  OptTime at;
  std::string kind;
  OptInt64 actor_user_id;
  OptText detail;
};

struct BootstrapToken {
  bool id = false;
  std::string token_hash;  // bytes
  OptTime expires_at;
};

// ---- parameters (in placeholder order) ----

struct SetBootstrapTokenParams {
  std::string token_hash;  // bytes: SHA-256 of the token
  Time expires_at;
};

// An audit row whose id and time the caller chose (the hash chain covers
// both, so the writer must store exactly what it hashed): every column.
using InsertAuditLogWithIDParams = AuditLog;

struct ListAuditLogsParams {
  int32_t limit = 0;
  int32_t offset = 0;
};

// A new token's columns; the database sets issued_at, and used_at and
// revoked_at start empty, so those members are not sent.
using CreateAuthTokenParams = AuthToken;

struct InsertEventParams {
  std::string type;
  std::string payload;  // JSON
};

struct ListEventsSinceParams {
  int64_t seq = 0;
  int32_t limit = 0;
};

struct CreateIncidentParams {
  int64_t monitor_id = 0;
  OptTime opened_at;
  OptTime first_failure_at;
  OptTime resolved_at;
  OptTime last_notified_at;
};

struct CreateIncidentEventParams {
  int64_t incident_id = 0;
  OptTime at;
  std::string kind;
  OptInt64 actor_user_id;
  OptText detail;
};

struct ResolveIncidentParams {
  int64_t id = 0;
  OptTime resolved_at;
};

// A new monitor's columns; the database sets id, created_at and updated_at,
// so those members are not sent.
using CreateMonitorParams = Monitor;

struct InsertHeartbeatParams {
  int64_t monitor_id = 0;
  OptTime ts;
  bool ok = false;
  bool raw_ok = false;
  std::optional<int32_t> duration_ms;
  bool maintenance = false;
  OptText diag;
};

using UpsertMonitorStateParams = MonitorState;

struct RecordSteadyCheckParams {
  InsertHeartbeatParams heartbeat;  // its monitor_id names the state row
  MonitorState expected;            // the row as last read or written
  MonitorState next;                // its monitor_id is not used
};

struct CreateSessionParams {
  std::string id;  // bytes
  int64_t user_id = 0;
  std::string csrf_secret;  // bytes
  OptTime expires_at;
  OptText user_agent;
  OptIp ip;
  std::string auth_stage;
};

struct CreateUserParams {
  std::string username;
  std::string display_name;
  std::string role;
  std::string password_hash;
  bool must_change_password = false;
  OptTime disabled_at;
  bool totp_required = false;
  std::string prefs;  // JSON; "{}" for none
};

struct UpdateUserParams {
  int64_t id = 0;
  std::string display_name;
  std::string role;
  OptTime disabled_at;
  bool totp_required = false;
};

struct UpdateUserPasswordParams {
  int64_t id = 0;
  std::string password_hash;
  bool must_change_password = false;
};

struct UpdateUserTotpLastStepParams {
  int64_t user_id = 0;
  int64_t last_step = 0;
};

struct EvictOldestUserSessionsParams {
  int64_t user_id = 0;
  int32_t offset = 0;  // the number of newest sessions kept
};

struct UpdateAPIKeyLastUsedParams {
  int64_t id = 0;
  OptIp last_used_ip;
};

}  // namespace ostrel::store::gen
