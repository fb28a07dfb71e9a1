#include "server/internal/store/store.h"

namespace ostrel::store {

Result<std::unique_ptr<Store>> Store::New(const Context& ctx, std::string_view url, int max_conns, int min_conns,
                                          std::chrono::nanoseconds max_lifetime,
                                          std::chrono::nanoseconds max_idle_time) {
  auto conn = pg::ConnConfig::Parse(url);
  if (!conn.ok()) return Error::Wrap("parsing database dsn", conn.error());

  pg::PoolConfig cfg;
  cfg.conn = std::move(*conn);
  if (max_conns >= 1 && max_conns <= 99999) cfg.max_conns = max_conns;
  if (min_conns >= 1 && min_conns <= 99999) cfg.min_conns = min_conns;
  cfg.max_lifetime = max_lifetime;
  cfg.max_idle_time = max_idle_time;

  // Connections are opened on demand, so building the pool itself cannot fail
  // for lack of a server; the first connection is made by the ping below.
  auto pool = std::make_unique<pg::Pool>(std::move(cfg));
  if (Error e = pool->Ping(ctx)) {
    pool->Close();
    return Error::Wrap("verifying database connectivity", e);
  }
  return std::unique_ptr<Store>(new Store(std::move(pool)));
}

Error Store::Ping(const Context& ctx) { return pool_->Ping(ctx); }

void Store::Close() {
  if (pool_) pool_->Close();
}

}  // namespace ostrel::store
