// The "postgres", "mysql", "redis", "mongodb", "sqlserver" and "mssql"
// checkers: a connect to the database port, plus a PING when the engine is
// Redis.
//
// No login and no query: the credentials in the record are kept but unused.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/pkg/runtime/json.h"
#include "server/internal/checkers/checker.h"
#include "server/internal/checkers/registry.h"
#include "server/internal/netx/limiter.h"
#include "server/internal/netx/policy.h"

namespace ostrel::checkers {

struct DBConfig {
  std::string engine;  // only "redis" (any case) changes the probe
  std::string host;
  int64_t port = 0;
  std::string database;
  std::string username;
  std::string password;
  std::string query;
};
Error FromJson(const json::Value& v, DBConfig& out);

// Thread-safe. Every database type gets its own instance; the type itself is
// not consulted.
class DatabaseChecker final : public Checker {
 public:
  static constexpr size_t kMaxRedisAnswerBytes = 64;

  DatabaseChecker(std::shared_ptr<const netx::Policy> policy, std::shared_ptr<netx::HostConcurrencyLimiter> limiter);
  Result Check(const Context& ctx, const Target& target) const override;

 private:
  std::shared_ptr<const netx::Policy> policy_;
  std::shared_ptr<netx::HostConcurrencyLimiter> limiter_;
};

std::shared_ptr<Checker> MakeDatabaseChecker(const CheckerDeps& deps);

}  // namespace ostrel::checkers
