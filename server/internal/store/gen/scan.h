// Shared plumbing of the statement methods (not part of the public API).
#pragma once

#include <string_view>
#include <vector>

#include "server/internal/store/gen/models.h"
#include "server/internal/store/gen/rows.h"
#include "server/internal/store/pg/dbtx.h"

namespace ostrel::store::gen::internal {

// Rows that are no table's: read by hand, in the order their statements
// select them.
inline void ScanRow(pg::RowReader& r, MonitorVersion& v) {
  r.Scan(v.id).Scan(v.version).Scan(v.health).Scan(v.last_check_at);
}
inline void ScanRow(pg::RowReader& r, MonitorVersionsDigest& v) { r.Scan(v.rows).Scan(v.hash).Scan(v.state_hash); }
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
