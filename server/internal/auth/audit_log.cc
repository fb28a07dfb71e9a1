// The service's side of the audit chain: appending under the locks and
// verifying what the database holds.
#include <algorithm>

#include "core/pkg/runtime/text.h"
#include "server/internal/auth/service.h"
#include "server/internal/store/pg/errors.h"

namespace ostrel::auth {

namespace {

// Session advisory lock key of audit appends: the ASCII bytes "OSTRELAU".
constexpr int64_t kAuditLockKey = 0x4f535452454c4155;
constexpr int32_t kVerifyWindow = 100000;

std::optional<std::string> OptionalText(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Reads the last row and inserts the next one; the caller holds the locks.
Error AppendLocked(const Context& ctx, store::gen::Queries& q, const AuditEntry& e) {
  int64_t id = 1;
  std::string prev_hash;
  auto last = q.GetLastAuditLog(ctx);
  if (last.ok()) {
    id = last->id + 1;
    prev_hash = last->row_hash;
  } else if (!last.error().Is(store::pg::ErrNoRows())) {
    // Starting a second chain at id 1 would break verification for good.
    return Error::Wrap("reading last audit log", last.error());
  }

  // The database keeps microseconds; hash exactly what it will store.
  Time now = Time::Now();
  Time at = Time::FromUnix(now.Unix(), now.Nanos() / 1000 * 1000);
  std::string_view addr = TrimSpace(e.address);

  AuditRecord r;
  r.id = id;
  r.actor_user_id = e.actor_user_id;
  r.actor_label = CleanAuditText(e.actor_label);
  r.action = CleanAuditText(e.action);
  r.object_type = CleanAuditText(e.object_type);
  r.object_id = CleanAuditText(e.object_id);
  r.outcome = CleanAuditText(e.outcome);
  r.ip = CanonicalAuditAddress(addr.empty() ? std::string_view("127.0.0.1") : addr);
  r.detail = CanonicalAuditDetail(e.detail);
  r.at = at;
  r.prev_hash = prev_hash;
  r.row_hash = CalculateAuditRowHash(r);

  store::gen::InsertAuditLogWithIDParams p;
  p.id = r.id;
  p.at = r.at;
  p.actor_user_id = r.actor_user_id;
  p.actor_label = r.actor_label;
  p.action = r.action;
  p.object_type = OptionalText(r.object_type);
  p.object_id = OptionalText(r.object_id);
  p.outcome = r.outcome;
  p.ip = OptionalText(r.ip);
  p.detail = r.detail;
  p.prev_hash = r.prev_hash;
  p.row_hash = r.row_hash;
  if (auto row = q.InsertAuditLogWithID(ctx, p); !row.ok()) return Error::Wrap("inserting audit log", row.error());
  return {};
}

AuditRecord FromRow(const store::gen::AuditLog& row) {
  AuditRecord r;
  r.id = row.id;
  r.actor_user_id = row.actor_user_id;
  r.actor_label = row.actor_label;
  r.action = row.action;
  r.object_type = row.object_type.value_or("");
  r.object_id = row.object_id.value_or("");
  r.outcome = row.outcome;
  r.ip = row.ip ? CanonicalAuditAddress(*row.ip) : "";
  r.detail = CanonicalAuditDetail(row.detail);
  r.at = row.at.value_or(Time());
  r.prev_hash = row.prev_hash;
  r.row_hash = row.row_hash;
  return r;
}

}  // namespace

Error Service::AppendAuditLog(const Context& ctx, const AuditEntry& entry) {
  std::lock_guard lock(audit_mu_);
  // Read-last-then-insert must not interleave with another process's
  // append, or two rows would claim the same place in the chain.
  auto lease = pool_.Acquire(ctx);
  if (!lease.ok()) return Error::Wrap("locking audit log", lease.error());
  if (auto locked = lease->Exec(ctx, "SELECT pg_advisory_lock($1)", store::pg::Args().Int64(kAuditLockKey));
      !locked.ok()) {
    lease->Close();  // whether the lock was taken is unknown: end the session
    return Error::Wrap("locking audit log", locked.error());
  }
  store::gen::Queries q(*lease);
  Error err = AppendLocked(ctx, q, entry);

  // Released even when the caller's context has ended.
  Context unlock_ctx = Context::Background().WithTimeout(std::chrono::seconds(5));
  auto unlocked = lease->Exec(unlock_ctx, "SELECT pg_advisory_unlock($1)", store::pg::Args().Int64(kAuditLockKey));
  if (unlocked.ok()) {
    lease->Release();
  } else {
    lease->Close();
  }
  return err;
}

Result<AuditChainVerdict> Service::VerifyAuditLog(const Context& ctx) {
  auto rows = queries_.ListAuditLogs(ctx, {.limit = kVerifyWindow, .offset = 0});
  if (!rows.ok()) return Error::Wrap("fetching audit logs", rows.error());
  std::vector<AuditRecord> records;
  records.reserve(rows->size());
  for (auto it = rows->rbegin(); it != rows->rend(); ++it) records.push_back(FromRow(*it));
  return VerifyAuditLogChain(records);
}

}  // namespace ostrel::auth
