// The schema migration runner.
//
// Each file carries a forward section (after a "-- ostrel:forward" line) and a
// backward section (after "-- ostrel:backward") that holds only a comment:
// migrations never go back. A file's version is the number before the first
// "_" of its name. Applied versions are recorded in ostrel_migrations.versions,
// outside the public schema so the application role's grants never reach it.
//
// Run holds a session advisory lock for its whole duration, so concurrent runs
// against one database take turns and the later one finds nothing to do.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/pkg/runtime/context.h"
#include "server/internal/store/migrations/embedded.h"
#include "server/internal/store/pg/conn.h"

namespace ostrel::store::migrations {

inline constexpr int64_t kAdvisoryLockKey = 742091834928;

struct Migration {
  int64_t version = 0;
  std::string name;
  std::string forward;  // sent as one block over the simple protocol
};

// Parses files into migrations ordered by version; fails on a missing
// forward marker, a malformed version or a repeated version.
Result<std::vector<Migration>> Parse(const std::vector<EmbeddedFile>& files);

// Applies, in version order, every built-in migration newer than the newest
// recorded one, each in its own transaction together with its version record.
// conn must be connected as the schema owner; ctx bounds the whole run,
// including the wait for the lock. Versions applied before a failure stay.
Error Run(const Context& ctx, pg::Conn& conn);
// The same with the given files (tests).
Error RunFiles(const Context& ctx, pg::Conn& conn, const std::vector<EmbeddedFile>& files);

// The versions recorded so far, ascending; empty for a fresh database.
Result<std::vector<int64_t>> AppliedVersions(const Context& ctx, pg::Conn& conn);

}  // namespace ostrel::store::migrations
