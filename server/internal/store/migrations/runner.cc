/*
 * Turns migration files into an ordered list of forward scripts and applies those above the
 * highest recorded version. RunFiles takes the advisory lock first, then parses, then lets
 * ApplyAll create the version table, read the maximum and call ApplyOne for each newer migration.
 * All of this must use one connection, because the lock and the open transaction both belong to
 * the session. AppliedVersions only reads and takes no lock.
 */
#include "server/internal/store/migrations/runner.h"

#include <algorithm>
#include <chrono>

#include "core/pkg/runtime/text.h"

namespace ostrel::store::migrations {
namespace {

constexpr std::string_view kForwardMarker = "-- ostrel:forward";
constexpr std::string_view kBackwardMarker = "-- ostrel:backward";

// Unlock and rollback run after the run's own context may have expired; they
// get their own bound so a dead server cannot hang the command.
constexpr auto kCleanupLimit = std::chrono::seconds(30);

// Sent on every run before the recorded versions are read, so both statements must do nothing when
// their object already exists.
constexpr std::string_view kCreateVersionTable =
    "CREATE SCHEMA IF NOT EXISTS ostrel_migrations; "
    "CREATE TABLE IF NOT EXISTS ostrel_migrations.versions ("
    " version bigint PRIMARY KEY,"
    " name text NOT NULL,"
    " applied_at timestamptz NOT NULL DEFAULT now())";

// For "00001_a.sql" the cut is at 5 and "00001" gives version 1. Leading zeros do not count, so
// "1_a.sql" has the same version.
Result<int64_t> VersionOf(std::string_view name) {
  size_t cut = name.find('_');
  if (cut == std::string_view::npos || cut == 0) return Error::New("no version number in file name " + Quote(name));
  for (size_t i = 0; i < cut; ++i)
    if (name[i] < '0' || name[i] > '9') return Error::New("no version number in file name " + Quote(name));
  auto v = ParseInt64(name.substr(0, cut));
  // Zero is refused because ApplyAll starts from 0 on a fresh database and skips versions that are
  // not above it; such a file would never be applied.
  if (!v.ok() || *v <= 0) return Error::New("invalid version number in file name " + Quote(name));
  return *v;
}

// The text between the forward marker line and the backward marker line (or
// the end of the file).
Result<std::string> ForwardSection(std::string_view name, std::string_view text) {
  // While start is npos no forward marker has been seen, and a backward marker before it is
  // ignored. Without a backward marker, end stays at the end of the text.
  size_t start = std::string_view::npos, end = text.size();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = TrimSpace(text.substr(pos, eol - pos));
    if (line == kForwardMarker && start == std::string_view::npos) {
      // The body begins after the marker's newline: for "-- ostrel:forward\nCREATE", eol is 17 and
      // start is 18. A marker on an unterminated last line leaves an empty body, which is refused
      // below.
      start = eol < text.size() ? eol + 1 : eol;
    } else if (line == kBackwardMarker && start != std::string_view::npos) {
      end = pos;
      break;
    }
    pos = eol + 1;
  }
  if (start == std::string_view::npos) return Error::New(std::string(name) + ": missing \"-- ostrel:forward\" line");
  std::string body(text.substr(start, end - start));
  if (TrimSpace(body).empty()) return Error::New(std::string(name) + ": empty forward section");
  return body;
}

void Rollback(pg::Conn& conn) {
  auto ctx = Context().WithTimeout(kCleanupLimit);
  (void)conn.ExecuteScript(ctx, "ROLLBACK");  // a warning only when no transaction is open
}

// The script and its version record commit together, so a version is never recorded without its
// changes. A forward section must therefore not hold its own COMMIT or a statement PostgreSQL
// refuses inside a transaction, such as VACUUM.
Error ApplyOne(const Context& ctx, pg::Conn& conn, const Migration& m) {
  if (auto r = conn.ExecuteScript(ctx, "BEGIN"); !r.ok()) return r.error();
  auto body = conn.ExecuteScript(ctx, m.forward);
  if (!body.ok()) {
    // Needed before returning: PostgreSQL rejects further queries in a failed transaction,
    // including the unlock that RunFiles sends on this connection. Rollback drops its own result,
    // so the caller sees the original error.
    Rollback(conn);
    return body.error();
  }
  auto record = conn.Execute(ctx, "INSERT INTO ostrel_migrations.versions (version, name) VALUES ($1, $2)",
                             pg::Args().Int64(m.version).Text(m.name));
  if (!record.ok()) {
    Rollback(conn);
    return record.error();
  }
  if (auto r = conn.ExecuteScript(ctx, "COMMIT"); !r.ok()) {
    Rollback(conn);
    return r.error();
  }
  return {};
}

Error ApplyAll(const Context& ctx, pg::Conn& conn, const std::vector<Migration>& all) {
  if (auto r = conn.ExecuteScript(ctx, kCreateVersionTable); !r.ok()) return r.error();
  int64_t current = 0;
  // max over an empty table is NULL, which would not read into an int64_t; COALESCE turns it into
  // 0.
  auto rows = conn.Query(ctx, "SELECT COALESCE(max(version), 0) FROM ostrel_migrations.versions");
  if (!rows.ok()) return rows.error();
  if (rows->Size() == 1) {
    auto r = rows->Row(0);
    r.Scan(current);
    if (Error e = r.Finish()) return e;
  }
  for (const Migration& m : all) {
    // Compares with the maximum only, not with the set of recorded versions. If 1 and 3 are
    // recorded, a file numbered 2 is skipped, so a new file needs a number above those already
    // applied.
    if (m.version <= current) continue;
    if (Error e = ApplyOne(ctx, conn, m)) return Error::Wrap(m.name, e);
  }
  return {};
}

}  // namespace

Result<std::vector<Migration>> Parse(const std::vector<EmbeddedFile>& files) {
  std::vector<Migration> out;
  for (const EmbeddedFile& f : files) {
    auto version = VersionOf(f.name);
    if (!version.ok()) return version.error();
    auto forward = ForwardSection(f.name, f.text);
    if (!forward.ok()) return forward.error();
    out.push_back(Migration{*version, std::string(f.name), std::move(*forward)});
  }
  std::sort(out.begin(), out.end(), [](const Migration& a, const Migration& b) { return a.version < b.version; });
  // After the sort equal versions are neighbours, so comparing each entry with the one before it
  // finds every repeat, such as "1_a.sql" and "001_b.sql".
  for (size_t i = 1; i < out.size(); ++i)
    if (out[i].version == out[i - 1].version)
      return Error::New("duplicate migration version " + std::to_string(out[i].version) + ": " + out[i - 1].name +
                        " and " + out[i].name);
  return out;
}

Error Run(const Context& ctx, pg::Conn& conn) { return RunFiles(ctx, conn, EmbeddedFiles()); }

Error RunFiles(const Context& ctx, pg::Conn& conn, const std::vector<EmbeddedFile>& files) {
  // A session-level lock outlives the transactions, so the commits and rollbacks in ApplyOne do
  // not release it between migrations.
  auto locked = conn.Execute(ctx, "SELECT pg_advisory_lock($1)", pg::Args().Int64(kAdvisoryLockKey));
  if (!locked.ok()) return Error::Wrap("acquiring migration advisory lock", locked.error());

  // Released on every way out, on this same session.
  struct Unlock {
    pg::Conn& conn;
    // The guard is created only once the lock is held, so a failed wait never sends an unlock. It
    // runs after ApplyAll has closed its transaction.
    ~Unlock() {
      auto ctx = Context().WithTimeout(kCleanupLimit);
      (void)conn.Execute(ctx, "SELECT pg_advisory_unlock($1)", pg::Args().Int64(kAdvisoryLockKey));
    }
  } unlock{conn};

  auto migrations = Parse(files);
  if (!migrations.ok()) return Error::Wrap("loading migration files", migrations.error());
  if (Error e = ApplyAll(ctx, conn, *migrations)) return Error::Wrap("applying migrations", e);
  return {};
}

Result<std::vector<int64_t>> AppliedVersions(const Context& ctx, pg::Conn& conn) {
  std::vector<int64_t> out;
  // to_regclass gives NULL for a missing table where a direct SELECT would fail, so a fresh
  // database yields an empty list and not an error.
  auto exists = conn.Query(ctx, "SELECT to_regclass('ostrel_migrations.versions') IS NOT NULL");
  if (!exists.ok()) return exists.error();
  bool present = false;
  auto r = exists->Row(0);
  r.Scan(present);
  if (Error e = r.Finish()) return e;
  if (!present) return out;
  auto rows = conn.Query(ctx, "SELECT version FROM ostrel_migrations.versions ORDER BY version");
  if (!rows.ok()) return rows.error();
  for (int i = 0; i < rows->Size(); ++i) {
    auto row = rows->Row(i);
    int64_t v = 0;
    row.Scan(v);
    if (Error e = row.Finish()) return e;
    out.push_back(v);
  }
  return out;
}

}  // namespace ostrel::store::migrations
