// Each table's row record: its columns in table order, bound to the members
// of the records in models.h. The statements' column lists and the scanners
// come from these (not part of the public API).
#pragma once

#include "server/internal/store/gen/models.h"
#include "server/internal/store/pg/record.h"

namespace ostrel::store::gen::internal {

using pg::Col;
using pg::kColumnList;
using pg::kJoin;
using pg::kSql;

// A Col ties a column name to a member, so a new column needs both a member in models.h and an
// entry here. The list must follow the order of the table, and being inline constexpr it can sit
// in a header included from several sources.
inline constexpr pg::Record kUserRow{
    "users",
    Col("id", &User::id),
    Col("username", &User::username),
    Col("username_ci", &User::username_ci),
    Col("display_name", &User::display_name),
    Col("role", &User::role),
    Col("password_hash", &User::password_hash),
    Col("must_change_password", &User::must_change_password),
    Col("disabled_at", &User::disabled_at),
    Col("deleted_at", &User::deleted_at),
    Col("totp_required", &User::totp_required),
    Col("prefs", &User::prefs),
    Col("created_at", &User::created_at),
    Col("updated_at", &User::updated_at),
};

// Identified by the user's id, with no id of its own. last_step holds the highest step accepted so
// far, and the update statement compares against it.
inline constexpr pg::Record kUserTotpRow{
    "user_totp",
    Col("user_id", &UserTotp::user_id),
    Col("secret_ct", &UserTotp::secret_ct),
    Col("confirmed_at", &UserTotp::confirmed_at),
    Col("last_step", &UserTotp::last_step),
};

// config is carried as JSON text. secrets_ct and push_token_hash are separate columns, so they can
// be written without touching config.
inline constexpr pg::Record kMonitorRow{
    "monitors",
    Col("id", &Monitor::id),
    Col("name", &Monitor::name),
    Col("type", &Monitor::type),
    Col("config", &Monitor::config),
    Col("secrets_ct", &Monitor::secrets_ct),
    Col("parent_id", &Monitor::parent_id),
    Col("enabled", &Monitor::enabled),
    Col("interval_s", &Monitor::interval_s),
    Col("timeout_s", &Monitor::timeout_s),
    Col("retries", &Monitor::retries),
    Col("fail_threshold", &Monitor::fail_threshold),
    Col("resend_interval_s", &Monitor::resend_interval_s),
    Col("upside_down", &Monitor::upside_down),
    Col("tls_verify_disabled", &Monitor::tls_verify_disabled),
    Col("push_token_hash", &Monitor::push_token_hash),
    Col("created_by", &Monitor::created_by),
    Col("created_at", &Monitor::created_at),
    Col("updated_at", &Monitor::updated_at),
};

// Some callers fill MonitorState by position, with the values in this same order. Moving a member
// in models.h would shift their values without necessarily failing to compile.
inline constexpr pg::Record kMonitorStateRow{
    "monitor_state",
    Col("monitor_id", &MonitorState::monitor_id),
    Col("health", &MonitorState::health),
    Col("last_confirmed", &MonitorState::last_confirmed),
    Col("consecutive_failures", &MonitorState::consecutive_failures),
    Col("first_failure_at", &MonitorState::first_failure_at),
    Col("since", &MonitorState::since),
    Col("last_check_at", &MonitorState::last_check_at),
    Col("next_check_at", &MonitorState::next_check_at),
    Col("open_incident_id", &MonitorState::open_incident_id),
};

// id is a byte string that may contain NULs, so it must not be handled as a C string. user_agent
// and ip may be absent.
inline constexpr pg::Record kSessionRow{
    "sessions",
    Col("id", &Session::id),
    Col("user_id", &Session::user_id),
    Col("csrf_secret", &Session::csrf_secret),
    Col("created_at", &Session::created_at),
    Col("last_seen_at", &Session::last_seen_at),
    Col("expires_at", &Session::expires_at),
    Col("user_agent", &Session::user_agent),
    Col("ip", &Session::ip),
    Col("auth_stage", &Session::auth_stage),
};

// used_at and revoked_at are independent marks and both start out unset. A row carrying either is
// still returned by the lookup, so both have to be read.
inline constexpr pg::Record kAuthTokenRow{
    "auth_tokens",
    Col("id", &AuthToken::id),
    Col("lookup_id", &AuthToken::lookup_id),
    Col("kind", &AuthToken::kind),
    Col("family_id", &AuthToken::family_id),
    Col("user_id", &AuthToken::user_id),
    Col("device_name", &AuthToken::device_name),
    Col("issued_at", &AuthToken::issued_at),
    Col("expires_at", &AuthToken::expires_at),
    Col("used_at", &AuthToken::used_at),
    Col("revoked_at", &AuthToken::revoked_at),
};

// scopes is an array column bound to a vector of strings. A null expires_at means the key does not
// expire, and a set revoked_at hides it from the lookup.
inline constexpr pg::Record kApiKeyRow{
    "api_keys",
    Col("id", &ApiKey::id),
    Col("lookup_id", &ApiKey::lookup_id),
    Col("secret_hash", &ApiKey::secret_hash),
    Col("user_id", &ApiKey::user_id),
    Col("name", &ApiKey::name),
    Col("scopes", &ApiKey::scopes),
    Col("expires_at", &ApiKey::expires_at),
    Col("last_used_at", &ApiKey::last_used_at),
    Col("last_used_ip", &ApiKey::last_used_ip),
    Col("revoked_at", &ApiKey::revoked_at),
    Col("created_at", &ApiKey::created_at),
};

// prev_hash repeats the row_hash of the entry before and is empty for the first one. The writer
// supplies id and at, so neither may be left to a default when the chain is extended.
inline constexpr pg::Record kAuditLogRow{
    "audit_log",
    Col("id", &AuditLog::id),
    Col("at", &AuditLog::at),
    Col("actor_user_id", &AuditLog::actor_user_id),
    Col("actor_label", &AuditLog::actor_label),
    Col("action", &AuditLog::action),
    Col("object_type", &AuditLog::object_type),
    Col("object_id", &AuditLog::object_id),
    Col("outcome", &AuditLog::outcome),
    Col("ip", &AuditLog::ip),
    Col("detail", &AuditLog::detail),
    Col("prev_hash", &AuditLog::prev_hash),
    Col("row_hash", &AuditLog::row_hash),
};

// seq is the position a reader hands back to fetch what came after it; at is only informative for
// that purpose.
inline constexpr pg::Record kEventLogRow{
    "event_log",
    Col("seq", &EventLog::seq),
    Col("at", &EventLog::at),
    Col("type", &EventLog::type),
    Col("payload", &EventLog::payload),
};

// A null resolved_at marks an incident as open, and a monitor can have at most one of those.
inline constexpr pg::Record kIncidentRow{
    "incidents",
    Col("id", &Incident::id),
    Col("monitor_id", &Incident::monitor_id),
    Col("opened_at", &Incident::opened_at),
    Col("first_failure_at", &Incident::first_failure_at),
    Col("resolved_at", &Incident::resolved_at),
    Col("last_notified_at", &Incident::last_notified_at),
};

// Events belong to an incident and are removed with it. actor_user_id and detail are optional, as
// not every event has a person or a text behind it.
inline constexpr pg::Record kIncidentEventRow{
    "incident_events",
    Col("id", &IncidentEvent::id),
    Col("incident_id", &IncidentEvent::incident_id),
    Col("at", &IncidentEvent::at),
    Col("kind", &IncidentEvent::kind),
    Col("actor_user_id", &IncidentEvent::actor_user_id),
    Col("detail", &IncidentEvent::detail),
};

// The id is a boolean, and setting the token again replaces the row instead of adding one.
inline constexpr pg::Record kBootstrapTokenRow{
    "bootstrap_token",
    Col("id", &BootstrapToken::id),
    Col("token_hash", &BootstrapToken::token_hash),
    Col("expires_at", &BootstrapToken::expires_at),
};

// Each row record's reader, by the record type.
inline void ScanRow(pg::RowReader& r, User& v) { kUserRow.Scan(r, v); }
// The overload is chosen by the type of the second argument, so code generic over the record can
// call ScanRow without naming a table. Two tables therefore cannot share one record type: their
// overloads would have the same signature.
inline void ScanRow(pg::RowReader& r, UserTotp& v) { kUserTotpRow.Scan(r, v); }
inline void ScanRow(pg::RowReader& r, Monitor& v) { kMonitorRow.Scan(r, v); }
inline void ScanRow(pg::RowReader& r, MonitorState& v) { kMonitorStateRow.Scan(r, v); }
inline void ScanRow(pg::RowReader& r, Session& v) { kSessionRow.Scan(r, v); }
inline void ScanRow(pg::RowReader& r, AuthToken& v) { kAuthTokenRow.Scan(r, v); }
inline void ScanRow(pg::RowReader& r, ApiKey& v) { kApiKeyRow.Scan(r, v); }
inline void ScanRow(pg::RowReader& r, AuditLog& v) { kAuditLogRow.Scan(r, v); }
inline void ScanRow(pg::RowReader& r, EventLog& v) { kEventLogRow.Scan(r, v); }
inline void ScanRow(pg::RowReader& r, Incident& v) { kIncidentRow.Scan(r, v); }
inline void ScanRow(pg::RowReader& r, IncidentEvent& v) { kIncidentEventRow.Scan(r, v); }
// A new table needs its row record above and an overload here; without the overload, a generic
// read of its type does not compile.
inline void ScanRow(pg::RowReader& r, BootstrapToken& v) { kBootstrapTokenRow.Scan(r, v); }

}  // namespace ostrel::store::gen::internal
