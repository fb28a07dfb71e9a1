/*
 * Reads one result row into its record struct, with one ScanRow overload per record type. Columns
 * are taken by position, not by name, so each chain must follow the column order of the statement
 * that produced the row. One and Many in scan.h choose the overload from their result type. The
 * overloads return nothing: a failed read stays in the reader, and Many gets it from Finish after
 * the chain has run.
 */
#include "server/internal/store/gen/scan.h"

namespace ostrel::store::gen::internal {

// Follows the order of kUserRow, which the statements in users.cc select or return. If two
// neighbours of the same type traded places here, the code would still compile and fill the wrong
// members. WithOwner reads a credential and then its owner from one reader, so this chain must
// take exactly the user's columns.
void ScanRow(pg::RowReader& r, User& v) {
  r.Scan(v.id)
      .Scan(v.username)
      .Scan(v.username_ci)
      .Scan(v.display_name)
      .Scan(v.role)
      .Scan(v.password_hash)
      .Scan(v.must_change_password)
      .Scan(v.disabled_at)
      .Scan(v.deleted_at)
      .Scan(v.totp_required)
      .Scan(v.prefs)
      .Scan(v.created_at)
      .Scan(v.updated_at);
}

// Serves both the plain lookup and the conditional last_step update in users.cc, since both return
// the column list of kUserTotpRow.
void ScanRow(pg::RowReader& r, UserTotp& v) {
  r.Scan(v.user_id).Scan(v.secret_ct).Scan(v.confirmed_at).Scan(v.last_step);
}

void ScanRow(pg::RowReader& r, Monitor& v) {
  r.Scan(v.id)
      .Scan(v.name)
      .Scan(v.type)
      .Scan(v.config)
      .Scan(v.secrets_ct)
      .Scan(v.parent_id)
      .Scan(v.enabled)
      .Scan(v.interval_s)
      .Scan(v.timeout_s)
      .Scan(v.retries)
      .Scan(v.fail_threshold)
      .Scan(v.resend_interval_s)
      .Scan(v.upside_down)
      .Scan(v.tls_verify_disabled)
      .Scan(v.push_token_hash)
      .Scan(v.created_by)
      .Scan(v.created_at)
      .Scan(v.updated_at);
}

void ScanRow(pg::RowReader& r, MonitorVersion& v) { r.Scan(v.id).Scan(v.version).Scan(v.health).Scan(v.last_check_at); }
void ScanRow(pg::RowReader& r, MonitorVersionsDigest& v) { r.Scan(v.rows).Scan(v.hash); }

void ScanRow(pg::RowReader& r, MonitorState& v) {
  r.Scan(v.monitor_id)
      .Scan(v.health)
      .Scan(v.last_confirmed)
      .Scan(v.consecutive_failures)
      .Scan(v.first_failure_at)
      .Scan(v.since)
      .Scan(v.last_check_at)
      .Scan(v.next_check_at)
      .Scan(v.open_incident_id);
}

void ScanRow(pg::RowReader& r, Session& v) {
  r.Scan(v.id)
      .Scan(v.user_id)
      .Scan(v.csrf_secret)
      .Scan(v.created_at)
      .Scan(v.last_seen_at)
      .Scan(v.expires_at)
      .Scan(v.user_agent)
      .Scan(v.ip)
      .Scan(v.auth_stage);
}

void ScanRow(pg::RowReader& r, AuthToken& v) {
  r.Scan(v.id)
      .Scan(v.lookup_id)
      .Scan(v.kind)
      .Scan(v.family_id)
      .Scan(v.user_id)
      .Scan(v.device_name)
      .Scan(v.issued_at)
      .Scan(v.expires_at)
      .Scan(v.used_at)
      .Scan(v.revoked_at);
}

void ScanRow(pg::RowReader& r, ApiKey& v) {
  r.Scan(v.id)
      .Scan(v.lookup_id)
      .Scan(v.secret_hash)
      .Scan(v.user_id)
      .Scan(v.name)
      .Scan(v.scopes)
      .Scan(v.expires_at)
      .Scan(v.last_used_at)
      .Scan(v.last_used_ip)
      .Scan(v.revoked_at)
      .Scan(v.created_at);
}

// A new column belongs at the same place here as in the select list; from a misplaced one onward,
// the members receive their neighbours' values.
void ScanRow(pg::RowReader& r, AuditLog& v) {
  r.Scan(v.id)
      .Scan(v.at)
      .Scan(v.actor_user_id)
      .Scan(v.actor_label)
      .Scan(v.action)
      .Scan(v.object_type)
      .Scan(v.object_id)
      .Scan(v.outcome)
      .Scan(v.ip)
      .Scan(v.detail)
      .Scan(v.prev_hash)
      .Scan(v.row_hash);
}

void ScanRow(pg::RowReader& r, EventLog& v) { r.Scan(v.seq).Scan(v.at).Scan(v.type).Scan(v.payload); }

void ScanRow(pg::RowReader& r, Incident& v) {
  r.Scan(v.id)
      .Scan(v.monitor_id)
      .Scan(v.opened_at)
      .Scan(v.first_failure_at)
      .Scan(v.resolved_at)
      .Scan(v.last_notified_at);
}

void ScanRow(pg::RowReader& r, IncidentEvent& v) {
  r.Scan(v.id).Scan(v.incident_id).Scan(v.at).Scan(v.kind).Scan(v.actor_user_id).Scan(v.detail);
}

void ScanRow(pg::RowReader& r, BootstrapToken& v) { r.Scan(v.id).Scan(v.token_hash).Scan(v.expires_at); }

}  // namespace ostrel::store::gen::internal
