// Shared plumbing of the statement methods (not part of the public API).
#pragma once

#include <string_view>
#include <vector>

#include "server/internal/store/gen/models.h"
#include "server/internal/store/pg/dbtx.h"

namespace ostrel::store::gen::internal {

// Column lists in table order; every row statement selects or returns these.
#define OSTREL_USER_COLUMNS                                                                                       \
  "id, username, username_ci, display_name, role, password_hash, must_change_password, disabled_at, deleted_at, " \
  "totp_required, prefs, created_at, updated_at"
#define OSTREL_USER_TOTP_COLUMNS "user_id, secret_ct, confirmed_at, last_step"
#define OSTREL_MONITOR_COLUMNS                                                                               \
  "id, name, type, config, secrets_ct, parent_id, enabled, interval_s, timeout_s, retries, fail_threshold, " \
  "resend_interval_s, upside_down, tls_verify_disabled, push_token_hash, created_by, created_at, updated_at"
#define OSTREL_MONITOR_STATE_COLUMNS                                                                   \
  "monitor_id, health, last_confirmed, consecutive_failures, first_failure_at, since, last_check_at, " \
  "next_check_at, open_incident_id"
#define OSTREL_SESSION_COLUMNS \
  "id, user_id, csrf_secret, created_at, last_seen_at, expires_at, user_agent, ip, auth_stage"
#define OSTREL_AUTH_TOKEN_COLUMNS \
  "id, lookup_id, kind, family_id, user_id, device_name, issued_at, expires_at, used_at, revoked_at"
#define OSTREL_API_KEY_COLUMNS                                                                              \
  "id, lookup_id, secret_hash, user_id, name, scopes, expires_at, last_used_at, last_used_ip, revoked_at, " \
  "created_at"
#define OSTREL_AUDIT_LOG_COLUMNS \
  "id, at, actor_user_id, actor_label, action, object_type, object_id, outcome, ip, detail, prev_hash, row_hash"
#define OSTREL_EVENT_LOG_COLUMNS "seq, at, type, payload"
#define OSTREL_INCIDENT_COLUMNS "id, monitor_id, opened_at, first_failure_at, resolved_at, last_notified_at"
#define OSTREL_INCIDENT_EVENT_COLUMNS "id, incident_id, at, kind, actor_user_id, detail"
#define OSTREL_BOOTSTRAP_TOKEN_COLUMNS "id, token_hash, expires_at"

void ScanRow(pg::RowReader& r, User& v);
void ScanRow(pg::RowReader& r, UserTotp& v);
void ScanRow(pg::RowReader& r, Monitor& v);
void ScanRow(pg::RowReader& r, MonitorVersion& v);
void ScanRow(pg::RowReader& r, MonitorVersionsDigest& v);
void ScanRow(pg::RowReader& r, MonitorState& v);
void ScanRow(pg::RowReader& r, Session& v);
void ScanRow(pg::RowReader& r, AuthToken& v);
void ScanRow(pg::RowReader& r, ApiKey& v);
void ScanRow(pg::RowReader& r, AuditLog& v);
void ScanRow(pg::RowReader& r, EventLog& v);
void ScanRow(pg::RowReader& r, Incident& v);
void ScanRow(pg::RowReader& r, IncidentEvent& v);
void ScanRow(pg::RowReader& r, BootstrapToken& v);
inline void ScanRow(pg::RowReader& r, int32_t& v) { r.Scan(v); }
template <typename Credential>
void ScanRow(pg::RowReader& r, WithOwner<Credential>& v) {
  ScanRow(r, v.credential);
  ScanRow(r, v.owner);
}

// ":one": the first row, or ErrNoRows.
template <typename T>
Result<T> One(pg::DBTX& db, const Context& ctx, std::string_view sql, const pg::Args& args = {}) {
  T out{};
  if (Error e = db.QueryRow(ctx, sql, args).Scan([&](pg::RowReader& r) { ScanRow(r, out); })) return e;
  return out;
}

// ":many": every row, or the first error and no rows at all.
template <typename T>
Result<std::vector<T>> Many(pg::DBTX& db, const Context& ctx, std::string_view sql, const pg::Args& args = {}) {
  auto rows = db.Query(ctx, sql, args);
  if (!rows.ok()) return rows.error();
  std::vector<T> out;
  out.reserve(rows->Size());
  for (int i = 0; i < rows->Size(); ++i) {
    pg::RowReader r = rows->Row(i);
    T v{};
    ScanRow(r, v);
    if (Error e = r.Finish()) return e;
    out.push_back(std::move(v));
  }
  return out;
}

// ":exec": only the error; the command tag is not used.
inline Error Exec(pg::DBTX& db, const Context& ctx, std::string_view sql, const pg::Args& args = {}) {
  auto r = db.Exec(ctx, sql, args);
  return r.ok() ? Error() : r.error();
}

}  // namespace ostrel::store::gen::internal
