// Statements on monitors, monitor_state, heartbeats, incidents and
// incident_events.
#include "server/internal/store/gen/queries.h"
#include "server/internal/store/gen/scan.h"

namespace ostrel::store::gen {
using namespace internal;

namespace {

// Stores monitors with their checks, current state and incidents, one SQL statement per method. A
// check can be recorded in two ways: InsertHeartbeat and UpsertMonitorState write the history and
// the state separately, while RecordSteadyCheck writes both at once but moves the state only if it
// is still what the caller expects. HeartbeatArgs and AddStateFields build the arguments these
// paths share, so their order is tied to the placeholders of three statements. ListMonitorVersions
// and GetMonitorVersionsDigest read the same joined rows, which keeps their digests comparable.
constexpr std::string_view kCreateMonitor = kSql<
    "-- name: CreateMonitor :one\n"
    "INSERT INTO monitors (name, type, config, secrets_ct, parent_id, enabled, interval_s, timeout_s, retries,"
    " fail_threshold, resend_interval_s, upside_down, tls_verify_disabled, push_token_hash, created_by)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15) RETURNING ",
    kColumnList<kMonitorRow>>;

constexpr std::string_view kGetMonitorByID = kSql<
    "-- name: GetMonitorByID :one\n"
    "SELECT ",
    kColumnList<kMonitorRow>, " FROM monitors WHERE id = $1">;

constexpr std::string_view kListEnabledMonitors = kSql<
    "-- name: ListEnabledMonitors :many\n"
    "SELECT ",
    kColumnList<kMonitorRow>, " FROM monitors WHERE enabled ORDER BY id">;

constexpr std::string_view kListMonitors = kSql<
    "-- name: ListMonitors :many\n"
    "SELECT ",
    kColumnList<kMonitorRow>, " FROM monitors ORDER BY id">;

// The rows both statements below see; the digests hash each with the
// column types' own hash functions, so no value is turned into text for
// them. The state digest leaves out the last check time, which moves with
// every check, and takes the time the health began instead.
constexpr pg::SqlText kMonitorVersionRows =
    "SELECT m.id, m.xmin AS version, s.health, s.last_check_at, s.since FROM monitors m"
    " LEFT JOIN monitor_state s ON s.monitor_id = m.id";
// v stands for a whole joined row, so each statement using this text must name its source v.
// bit_xor gives the same result in whatever order the rows are read, and the id inside each hash
// keeps otherwise equal monitors from simply cancelling out. Over no rows bit_xor is NULL, so
// coalesce turns both hashes into 0.
constexpr pg::SqlText kMonitorVersionsDigest =
    "count(*), coalesce(bit_xor(hash_record_extended(v, 0)), 0),"
    " coalesce(bit_xor(hash_record_extended(ROW(v.id, v.version, v.health, v.since), 0)), 0)";

// Each row carries the digest, so rows and digest come from one snapshot.
constexpr std::string_view kListMonitorVersions = kSql<
    "-- name: ListMonitorVersions :many\n"
    "WITH v AS MATERIALIZED (",
    kMonitorVersionRows, "), d AS (SELECT ", kMonitorVersionsDigest,
    " FROM v) SELECT v.id, v.version::text::bigint, coalesce(v.health, ''), v.last_check_at, d.*"
    " FROM v CROSS JOIN d ORDER BY v.id">;

constexpr std::string_view kGetMonitorVersionsDigest = kSql<
    "-- name: GetMonitorVersionsDigest :one\n"
    "SELECT ",
    kMonitorVersionsDigest, " FROM (", kMonitorVersionRows, ") v">;

constexpr std::string_view kDeleteMonitor =
    "-- name: DeleteMonitor :exec\n"
    "DELETE FROM monitors WHERE id = $1";

constexpr std::string_view kUpdateMonitorSecrets =
    "-- name: UpdateMonitorSecrets :exec\n"
    "UPDATE monitors SET secrets_ct = $2, updated_at = now() WHERE id = $1";

constexpr std::string_view kGetMonitorState = kSql<
    "-- name: GetMonitorState :one\n"
    "SELECT ",
    kColumnList<kMonitorStateRow>, " FROM monitor_state WHERE monitor_id = $1">;

constexpr std::string_view kListMonitorStates = kSql<
    "-- name: ListMonitorStates :many\n"
    "SELECT ",
    kColumnList<kMonitorStateRow>, " FROM monitor_state ORDER BY monitor_id">;

// Unlike RecordSteadyCheck, this overwrites the stored state whatever it holds. EXCLUDED is the
// row the insert proposed, so a NULL argument clears its column instead of keeping the old value.
constexpr std::string_view kUpsertMonitorState = kSql<
    "-- name: UpsertMonitorState :one\n"
    "INSERT INTO monitor_state (",
    kColumnList<kMonitorStateRow>,
    ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)"
    " ON CONFLICT (monitor_id) DO UPDATE SET health = EXCLUDED.health, last_confirmed = EXCLUDED.last_confirmed,"
    " consecutive_failures = EXCLUDED.consecutive_failures, first_failure_at = EXCLUDED.first_failure_at,"
    " since = EXCLUDED.since, last_check_at = EXCLUDED.last_check_at, next_check_at = EXCLUDED.next_check_at,"
    " open_incident_id = EXCLUDED.open_incident_id RETURNING ",
    kColumnList<kMonitorStateRow>>;

// One round trip for a check that changes no more than the counters: the
// heartbeat goes in whatever happens (a data-modifying WITH always runs), the
// state row moves on only when it is still the one the caller evaluated.
constexpr std::string_view kRecordSteadyCheck = kSql<
    "-- name: RecordSteadyCheck :one\n"
    "WITH heartbeat AS (INSERT INTO heartbeats (monitor_id, ts, ok, raw_ok, duration_ms, maintenance, diag)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7))"
    " UPDATE monitor_state SET health = $8, last_confirmed = $9, consecutive_failures = $10, first_failure_at = $11,"
    " since = $12, last_check_at = $13, next_check_at = $14, open_incident_id = $15"
    " WHERE monitor_id = $1 AND (health, last_confirmed, consecutive_failures, first_failure_at, since, last_check_at,"
    " next_check_at, open_incident_id) IS NOT DISTINCT FROM ($16, $17, $18, $19, $20, $21, $22, $23)"
    " RETURNING ",
    kColumnList<kMonitorStateRow>>;

// HeartbeatArgs serves this text and the WITH part of kRecordSteadyCheck. A new heartbeat column
// has to go into both, and there it shifts every state placeholder after $7.
constexpr std::string_view kInsertHeartbeat =
    "-- name: InsertHeartbeat :exec\n"
    "INSERT INTO heartbeats (monitor_id, ts, ok, raw_ok, duration_ms, maintenance, diag)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7)";

constexpr std::string_view kCreateIncident = kSql<
    "-- name: CreateIncident :one\n"
    "INSERT INTO incidents (monitor_id, opened_at, first_failure_at, resolved_at, last_notified_at)"
    " VALUES ($1, $2, $3, $4, $5) RETURNING ",
    kColumnList<kIncidentRow>>;

// The IS NULL test makes the first resolution stand: a second call matches no row, gets ErrNoRows
// and leaves the earlier time as it was.
constexpr std::string_view kResolveIncident = kSql<
    "-- name: ResolveIncident :one\n"
    "UPDATE incidents SET resolved_at = $2 WHERE id = $1 AND resolved_at IS NULL RETURNING ",
    kColumnList<kIncidentRow>>;

constexpr std::string_view kCreateIncidentEvent = kSql<
    "-- name: CreateIncidentEvent :one\n"
    "INSERT INTO incident_events (incident_id, at, kind, actor_user_id, detail)"
    " VALUES ($1, $2, $3, $4, $5) RETURNING ",
    kColumnList<kIncidentEventRow>>;

// Every column of a state row but its monitor_id, in column order.
pg::Args& AddStateFields(pg::Args& a, const MonitorState& s) {
  // These eight values fill $2 to $9 of kUpsertMonitorState, and both $8 to $15 and $16 to $23 of
  // kRecordSteadyCheck. A column added or moved here must change in both texts.
  return a.Text(s.health)
      .OptText(s.last_confirmed)
      .Int32(s.consecutive_failures)
      .OptTime(s.first_failure_at)
      .OptTime(s.since)
      .OptTime(s.last_check_at)
      .OptTime(s.next_check_at)
      .OptInt64(s.open_incident_id);
}

pg::Args MonitorStateArgs(const MonitorState& s) {
  pg::Args a;
  AddStateFields(a.Int64(s.monitor_id), s);
  return a;
}

pg::Args HeartbeatArgs(const InsertHeartbeatParams& p) {
  pg::Args a;
  a.Int64(p.monitor_id)
      .OptTime(p.ts)
      .Bool(p.ok)
      .Bool(p.raw_ok)
      .OptInt32(p.duration_ms)
      .Bool(p.maintenance)
      .OptText(p.diag);
  return a;
}

}  // namespace

// A secret envelope is bound to the monitor's id, so a caller creates the row first and then
// stores the envelope with UpdateMonitorSecrets. An empty push_token_hash is sent as NULL.
Result<Monitor> Queries::CreateMonitor(const Context& ctx, const CreateMonitorParams& p) {
  return One<Monitor>(*db_, ctx, kCreateMonitor,
                      pg::Args()
                          .Text(p.name)
                          .Text(p.type)
                          .Json(p.config)
                          .OptText(p.secrets_ct)
                          .OptInt64(p.parent_id)
                          .Bool(p.enabled)
                          .Int32(p.interval_s)
                          .Int32(p.timeout_s)
                          .Int32(p.retries)
                          .Int32(p.fail_threshold)
                          .Int32(p.resend_interval_s)
                          .Bool(p.upside_down)
                          .Bool(p.tls_verify_disabled)
                          .Bytes(p.push_token_hash)
                          .OptInt64(p.created_by));
}

Result<Monitor> Queries::GetMonitorByID(const Context& ctx, int64_t id) {
  return One<Monitor>(*db_, ctx, kGetMonitorByID, pg::Args().Int64(id));
}

Result<std::vector<Monitor>> Queries::ListEnabledMonitors(const Context& ctx) {
  return Many<Monitor>(*db_, ctx, kListEnabledMonitors);
}

Result<std::vector<Monitor>> Queries::ListMonitors(const Context& ctx) {
  return Many<Monitor>(*db_, ctx, kListMonitors);
}

Result<MonitorVersions> Queries::ListMonitorVersions(const Context& ctx) {
  auto rows = db_->Query(ctx, kListMonitorVersions);
  if (!rows.ok()) return rows.error();
  MonitorVersions out;  // no rows: the digest of none, as GetMonitorVersionsDigest gives it
  out.rows.reserve(static_cast<size_t>(rows->Size()));
  for (int i = 0; i < rows->Size(); ++i) {
    pg::RowReader r = rows->Row(i);
    MonitorVersion v;
    // Both scans use one reader, so they must follow the SELECT list: four version columns, then
    // three digest columns, which repeat unchanged on each row. The statement casts xmin through
    // text because it has no direct cast to bigint.
    ScanRow(r, v);
    ScanRow(r, out.digest);
    // Checked before the row is kept: one bad row fails the whole call instead of leaving a list
    // shorter than the digest's count.
    if (Error e = r.Finish()) return e;
    out.rows.push_back(std::move(v));
  }
  return out;
}

Result<MonitorVersionsDigest> Queries::GetMonitorVersionsDigest(const Context& ctx) {
  // Aggregates without GROUP BY give one row even when there are no monitors, so an empty table
  // yields three zeros and not ErrNoRows.
  return One<MonitorVersionsDigest>(*db_, ctx, kGetMonitorVersionsDigest);
}

Error Queries::DeleteMonitor(const Context& ctx, int64_t id) {
  return Exec(*db_, ctx, kDeleteMonitor, pg::Args().Int64(id));
}

Error Queries::UpdateMonitorSecrets(const Context& ctx, int64_t id, std::string_view secrets_ct) {
  return Exec(*db_, ctx, kUpdateMonitorSecrets, pg::Args().Int64(id).Text(secrets_ct));
}

Result<MonitorState> Queries::GetMonitorState(const Context& ctx, int64_t monitor_id) {
  return One<MonitorState>(*db_, ctx, kGetMonitorState, pg::Args().Int64(monitor_id));
}

Result<std::vector<MonitorState>> Queries::ListMonitorStates(const Context& ctx) {
  return Many<MonitorState>(*db_, ctx, kListMonitorStates);
}

Result<MonitorState> Queries::UpsertMonitorState(const Context& ctx, const UpsertMonitorStateParams& p) {
  return One<MonitorState>(*db_, ctx, kUpsertMonitorState, MonitorStateArgs(p));
}

Error Queries::InsertHeartbeat(const Context& ctx, const InsertHeartbeatParams& p) {
  return Exec(*db_, ctx, kInsertHeartbeat, HeartbeatArgs(p));
}

// The update is a compare-and-set. IS NOT DISTINCT FROM treats two NULLs as equal, so a row with
// no open incident still matches an expected state without one; a plain = would give NULL and
// update nothing. After ErrNoRows the heartbeat is already stored, so a retry through
// InsertHeartbeat would record the check twice.
Result<MonitorState> Queries::RecordSteadyCheck(const Context& ctx, const RecordSteadyCheckParams& p) {
  // The heartbeat takes $1 to $7, next takes $8 to $15 and expected $16 to $23. Both states have
  // the same type, so swapping the two calls below would still compile but test the row against
  // its new values.
  pg::Args args = HeartbeatArgs(p.heartbeat);
  AddStateFields(args, p.next);
  AddStateFields(args, p.expected);
  return One<MonitorState>(*db_, ctx, kRecordSteadyCheck, args);
}

Result<Incident> Queries::CreateIncident(const Context& ctx, const CreateIncidentParams& p) {
  return One<Incident>(*db_, ctx, kCreateIncident,
                       pg::Args()
                           .Int64(p.monitor_id)
                           .OptTime(p.opened_at)
                           .OptTime(p.first_failure_at)
                           .OptTime(p.resolved_at)
                           .OptTime(p.last_notified_at));
}

Result<Incident> Queries::ResolveIncident(const Context& ctx, const ResolveIncidentParams& p) {
  // An empty resolved_at would match an open incident, return it and leave it open, so the caller
  // has to set a time.
  return One<Incident>(*db_, ctx, kResolveIncident, pg::Args().Int64(p.id).OptTime(p.resolved_at));
}

Result<IncidentEvent> Queries::CreateIncidentEvent(const Context& ctx, const CreateIncidentEventParams& p) {
  // The INSERT names the at column, so an empty time is sent as NULL and a column default would
  // not apply.
  return One<IncidentEvent>(
      *db_, ctx, kCreateIncidentEvent,
      pg::Args().Int64(p.incident_id).OptTime(p.at).Text(p.kind).OptInt64(p.actor_user_id).OptText(p.detail));
}

}  // namespace ostrel::store::gen
