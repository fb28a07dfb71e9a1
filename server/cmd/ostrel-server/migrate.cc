#include "core/pkg/runtime/process.h"
#include "server/cmd/ostrel-server/commands.h"
#include "server/internal/config/config.h"
#include "server/internal/store/migrations/runner.h"
#include "server/internal/store/pg/conn.h"

namespace ostrel::servercmd {

namespace {
constexpr auto kMigrationLimit = std::chrono::seconds(120);
}  // namespace

Error RunMigrate(std::FILE* out) {
  auto cfg = config::Load();
  if (!cfg.ok()) return Error::Wrap("loading configuration", cfg.error());

  // Its own handle, not the application pool: migrations run as the owner.
  auto conn_cfg = store::pg::ConnConfig::Parse(cfg->OwnerDSN());
  if (!conn_cfg.ok()) return Error::Wrap("opening owner db connection", cfg->Scrub(conn_cfg.error()));

  Context ctx = Context::Background().WithTimeout(kMigrationLimit);
  SignalWatcher interrupt(ctx);  // Ctrl-C abandons the run instead of being ignored
  auto conn = store::pg::Conn::Connect(ctx, *conn_cfg);
  if (!conn.ok()) return Error::Wrap("connecting to postgres as owner", cfg->Scrub(conn.error()));

  if (Error err = store::migrations::Run(ctx, **conn)) return Error::Wrap("executing migrations", cfg->Scrub(err));
  std::fprintf(out, "migrations applied successfully\n");
  return {};
}

}  // namespace ostrel::servercmd
