/*
 * Keeps the store behind a private Impl that only Connect creates, so an existing Database has a
 * store and the other methods use it without a check.
 */
#include "server/cmd/ostrel-server/database.h"

#include <algorithm>
#include <climits>

namespace ostrel::servercmd {

struct Database::Impl {
  std::unique_ptr<store::Store> store;
};

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because the unique_ptr needs the complete Impl to delete it.
Database::~Database() = default;

Result<std::unique_ptr<Database>> Database::Connect(const Context& ctx, const config::Config& cfg) {
  // Clamped because a plain cast could turn a large limit negative: 3000000000 becomes 2147483647
  // here instead of -1294967296.
  auto as_int = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); };
  auto s = store::Store::New(ctx, cfg.AppDSN(), as_int(cfg.db_max_conns), as_int(cfg.db_min_conns),
                             cfg.db_max_conn_lifetime, cfg.db_max_conn_idle_time);
  if (!s.ok()) return cfg.Scrub(s.error());
  auto impl = std::make_unique<Impl>();
  impl->store = std::move(*s);
  return std::unique_ptr<Database>(new Database(std::move(impl)));
}

Error Database::Ping(const Context& ctx) const { return impl_->store->Ping(ctx); }

void Database::Close() { impl_->store->Close(); }

store::Store& Database::Store() const { return *impl_->store; }

}  // namespace ostrel::servercmd
