// Statements on audit_log and event_log.
#include "server/internal/store/gen/queries.h"
#include "server/internal/store/gen/scan.h"

namespace ostrel::store::gen {
using namespace internal;

namespace {

constexpr std::string_view kGetLastAuditLog =
    "-- name: GetLastAuditLog :one\n"
    "SELECT " OSTREL_AUDIT_LOG_COLUMNS " FROM audit_log ORDER BY id DESC, at DESC LIMIT 1";

constexpr std::string_view kInsertAuditLog =
    "-- name: InsertAuditLog :one\n"
    "INSERT INTO audit_log (actor_user_id, actor_label, action, object_type, object_id, outcome, ip, detail,"
    " prev_hash, row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) RETURNING " OSTREL_AUDIT_LOG_COLUMNS;

constexpr std::string_view kInsertAuditLogWithID =
    "-- name: InsertAuditLogWithID :one\n"
    "INSERT INTO audit_log (" OSTREL_AUDIT_LOG_COLUMNS
    ") OVERRIDING SYSTEM VALUE VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)"
    " RETURNING " OSTREL_AUDIT_LOG_COLUMNS;

constexpr std::string_view kListAuditLogs =
    "-- name: ListAuditLogs :many\n"
    "SELECT " OSTREL_AUDIT_LOG_COLUMNS " FROM audit_log ORDER BY id DESC, at DESC LIMIT $1 OFFSET $2";

constexpr std::string_view kInsertEvent =
    "-- name: InsertEvent :one\n"
    "INSERT INTO event_log (type, payload) VALUES ($1, $2) RETURNING " OSTREL_EVENT_LOG_COLUMNS;

constexpr std::string_view kListEventsSince =
    "-- name: ListEventsSince :many\n"
    "SELECT " OSTREL_EVENT_LOG_COLUMNS " FROM event_log WHERE seq > $1 ORDER BY seq LIMIT $2";

// args followed by an audit row's columns after id and time, in table
// order; both inserts send them so.
template <typename Params>
pg::Args AuditRowArgs(pg::Args args, const Params& p) {
  args.OptInt64(p.actor_user_id)
      .Text(p.actor_label)
      .Text(p.action)
      .OptText(p.object_type)
      .OptText(p.object_id)
      .Text(p.outcome)
      .OptInet(p.ip)
      .Json(p.detail)
      .Bytes(p.prev_hash)
      .Bytes(p.row_hash);
  return args;
}

}  // namespace

Result<AuditLog> Queries::GetLastAuditLog(const Context& ctx) { return One<AuditLog>(*db_, ctx, kGetLastAuditLog); }

Result<AuditLog> Queries::InsertAuditLog(const Context& ctx, const InsertAuditLogParams& p) {
  return One<AuditLog>(*db_, ctx, kInsertAuditLog, AuditRowArgs(pg::Args(), p));
}

Result<AuditLog> Queries::InsertAuditLogWithID(const Context& ctx, const InsertAuditLogWithIDParams& p) {
  return One<AuditLog>(*db_, ctx, kInsertAuditLogWithID, AuditRowArgs(pg::Args().Int64(p.id).OptTime(p.at), p));
}

Result<std::vector<AuditLog>> Queries::ListAuditLogs(const Context& ctx, const ListAuditLogsParams& p) {
  return Many<AuditLog>(*db_, ctx, kListAuditLogs, pg::Args().Int32(p.limit).Int32(p.offset));
}

Result<EventLog> Queries::InsertEvent(const Context& ctx, const InsertEventParams& p) {
  return One<EventLog>(*db_, ctx, kInsertEvent, pg::Args().Text(p.type).Json(p.payload));
}

Result<std::vector<EventLog>> Queries::ListEventsSince(const Context& ctx, const ListEventsSinceParams& p) {
  return Many<EventLog>(*db_, ctx, kListEventsSince, pg::Args().Int64(p.seq).Int32(p.limit));
}

}  // namespace ostrel::store::gen
