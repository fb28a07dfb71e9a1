// The database as serve owns it: the store's pool and query set, and the
// readiness probe over them.
#pragma once

#include <memory>

#include "core/pkg/runtime/context.h"
#include "core/pkg/runtime/error.h"
#include "server/internal/config/config.h"
#include "server/internal/store/store.h"

namespace ostrel::servercmd {

class Database {
 public:
  // Connects with the application role and the configured pool limits. The
  // error never carries the connection URL or a password.
  static Result<std::unique_ptr<Database>> Connect(const Context& ctx, const config::Config& cfg);
  ~Database();

  // Fails while the database cannot answer: the readiness probe.
  Error Ping(const Context& ctx) const;
  // Closes the pool; only the start-up code that connected calls it.
  void Close();

  // The pool and query set, for the components built over the database.
  store::Store& Store() const;

 private:
  struct Impl;
  explicit Database(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::servercmd
