// Store: the server's PostgreSQL connection pool and its named statements.
//
// Start-up creates one Store and hands its Queries to the parts that need the
// database; the scheduler and the event hub build their own gen::Queries over
// the same Pool. Thread-safe: the pool lends each statement its own connection.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "core/pkg/runtime/context.h"
#include "server/internal/store/gen/queries.h"
#include "server/internal/store/pg/errors.h"
#include "server/internal/store/pg/pool.h"

namespace ostrel::store {

using pg::DBTX;
using pg::ErrNoRows;
using pg::Lease;

class Store {
 public:
  // Parses the connection URL, builds the pool and checks that the database
  // answers. Pool sizes outside 1..99999 keep the pool's defaults
  // (pg::DefaultMaxConns() and 0); a zero lifetime or idle time means no limit.
  // Errors: "parsing database dsn: %w" (never quoting the URL),
  // "creating database connection pool: %w", "verifying database
  // connectivity: %w". A failed New leaves no connection open.
  static Result<std::unique_ptr<Store>> New(const Context& ctx, std::string_view url, int max_conns, int min_conns,
                                            std::chrono::nanoseconds max_lifetime,
                                            std::chrono::nanoseconds max_idle_time);

  // The readiness probe: borrows a connection and runs a trivial statement.
  Error Ping(const Context& ctx);
  // Closes the pool; statements afterwards fail with pg::ErrPoolClosed().
  void Close();

  pg::Pool& Pool() { return *pool_; }
  gen::Queries& Queries() { return queries_; }

 private:
  explicit Store(std::unique_ptr<pg::Pool> pool) : pool_(std::move(pool)), queries_(gen::New(*pool_)) {}

  std::unique_ptr<pg::Pool> pool_;
  gen::Queries queries_;
};

}  // namespace ostrel::store
