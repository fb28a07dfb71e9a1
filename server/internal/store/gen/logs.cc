// Statements on audit_log and event_log.
#include "server/internal/store/gen/queries.h"
#include "server/internal/store/gen/scan.h"

namespace ostrel::store::gen {
using namespace internal;

namespace {

// Adds entries to the audit and event logs and reads them back, each method pairing one constant
// statement with its arguments. Arguments are bound by position, so the order of the calls on Args
// must match $1, $2 and so on in the text. The audit log is read newest first, in pages; the event
// log is read oldest first, from a given sequence number on.
constexpr std::string_view kGetLastAuditLog = kSql<
    "-- name: GetLastAuditLog :one\n"
    "SELECT ",
    kColumnList<kAuditLogRow>, " FROM audit_log ORDER BY id DESC, at DESC LIMIT 1">;

// OVERRIDING SYSTEM VALUE lets the caller's id stand even where the id is an identity column
// generated always; PostgreSQL would otherwise refuse it. A new column in the row list needs a new
// placeholder and a new argument.
constexpr std::string_view kInsertAuditLogWithID = kSql<
    "-- name: InsertAuditLogWithID :one\n"
    "INSERT INTO audit_log (",
    kColumnList<kAuditLogRow>,
    ") OVERRIDING SYSTEM VALUE VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)"
    " RETURNING ",
    kColumnList<kAuditLogRow>>;

constexpr std::string_view kListAuditLogs = kSql<
    "-- name: ListAuditLogs :many\n"
    "SELECT ",
    kColumnList<kAuditLogRow>, " FROM audit_log ORDER BY id DESC, at DESC LIMIT $1 OFFSET $2">;

constexpr std::string_view kInsertEvent = kSql<
    "-- name: InsertEvent :one\n"
    "INSERT INTO event_log (type, payload) VALUES ($1, $2) RETURNING ",
    kColumnList<kEventLogRow>>;

// The bound is exclusive, so a reader passes the last seq it has handled: after 40 it gets the
// next higher one present, without seeing 40 again.
constexpr std::string_view kListEventsSince = kSql<
    "-- name: ListEventsSince :many\n"
    "SELECT ",
    kColumnList<kEventLogRow>, " FROM event_log WHERE seq > $1 ORDER BY seq LIMIT $2">;

}  // namespace

Result<AuditLog> Queries::GetLastAuditLog(const Context& ctx) { return One<AuditLog>(*db_, ctx, kGetLastAuditLog); }

Result<AuditLog> Queries::InsertAuditLogWithID(const Context& ctx, const InsertAuditLogWithIDParams& p) {
  return One<AuditLog>(*db_, ctx, kInsertAuditLogWithID,
                       pg::Args()
                           .Int64(p.id)
                           .OptTime(p.at)
                           .OptInt64(p.actor_user_id)
                           .Text(p.actor_label)
                           .Text(p.action)
                           .OptText(p.object_type)
                           .OptText(p.object_id)
                           .Text(p.outcome)
                           .OptInet(p.ip)
                           .Json(p.detail)
                           .Bytes(p.prev_hash)
                           .Bytes(p.row_hash));
}

Result<std::vector<AuditLog>> Queries::ListAuditLogs(const Context& ctx, const ListAuditLogsParams& p) {
  // A limit of 50 with an offset of 100 skips the newest 100 rows. Rows added between two calls
  // shift the later pages.
  return Many<AuditLog>(*db_, ctx, kListAuditLogs, pg::Args().Int32(p.limit).Int32(p.offset));
}

Result<EventLog> Queries::InsertEvent(const Context& ctx, const InsertEventParams& p) {
  return One<EventLog>(*db_, ctx, kInsertEvent, pg::Args().Text(p.type).Json(p.payload));
}

Result<std::vector<EventLog>> Queries::ListEventsSince(const Context& ctx, const ListEventsSinceParams& p) {
  return Many<EventLog>(*db_, ctx, kListEventsSince, pg::Args().Int64(p.seq).Int32(p.limit));
}

}  // namespace ostrel::store::gen
