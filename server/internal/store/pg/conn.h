// One PostgreSQL connection over libpq, driven asynchronously so that every
// wait (connecting, sending, waiting for results) honours a Context.
//
// A Conn is not thread-safe: one statement at a time. Each new connection runs
// with TimeZone 'UTC', DateStyle ISO and hex bytea output so decoding is fixed.
//
// The generated queries (text starting with kNamedQueryMark) are prepared
// once per connection and run by name after that, which spares the server
// parsing and planning them on every run; any other text is sent unprepared,
// so one-off statements leave nothing behind in the session.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/pkg/runtime/context.h"
#include "server/internal/store/pg/dbtx.h"

namespace ostrel::store::pg {

// How the text of a generated query begins: "-- name: GetMonitor :one\n...".
inline constexpr std::string_view kNamedQueryMark = "-- name: ";

// Connection settings: the keywords of a libpq connection string.
class ConnConfig {
 public:
  // Accepts a "postgres://" or "postgresql://" URL or "key=value" text. A parse
  // error never repeats the input (it may hold a password).
  static Result<ConnConfig> Parse(std::string_view dsn);

  void Set(std::string_view keyword, std::string value);
  std::string Get(std::string_view keyword) const;  // "" when unset
  // "key='value' ..." form for passing on (contains the password: never log it).
  std::string ToConnString() const;

  const std::vector<std::pair<std::string, std::string>>& Params() const { return params_; }

 private:
  std::vector<std::pair<std::string, std::string>> params_;
};

class Conn : public DBTX {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects under ctx (cancelled or timed-out attempts are abandoned) and
  // prepares the session settings.
  static Result<std::unique_ptr<Conn>> Connect(const Context& ctx, const ConnConfig& cfg);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // One statement over the extended protocol ($1, $2, ... parameters); a
  // generated query is prepared on its first run on this connection.
  Result<Rows> Execute(const Context& ctx, std::string_view sql, const Args& args) override;
  // Text of any number of statements over the simple protocol, no parameters;
  // the result of the last statement, or the first error.
  Result<Rows> ExecuteScript(const Context& ctx, std::string_view sql);

  // Usable for another statement: connected, no transaction open, not broken
  // by an abandoned statement.
  bool Reusable() const;
  // Checks without blocking whether the server has closed the connection
  // while it sat idle (e.g. pg_terminate_backend or a server restart).
  bool AliveWhileIdle();
  // Waits, without sending anything, until ctx ends (deadline or cancel) or
  // the server ends the idle session; the error that ended it, or none when
  // ctx ended first. For a session held idle on purpose, such as a lock's.
  Error WatchWhileIdle(const Context& ctx);
  // The server process id serving this connection.
  int BackendPid() const { return PQbackendPID(conn_); }
  Clock::time_point CreatedAt() const { return created_at_; }

 private:
  explicit Conn(PGconn* c) : conn_(c), created_at_(Clock::now()) {}
  // The session's name for a generated query, preparing it on first use.
  Result<std::string> Prepared(const Context& ctx, const std::string& text);
  // Awaits the statement just sent (sent: libpq accepted it).
  Result<Rows> AwaitSent(const Context& ctx, bool sent);
  Result<Rows> Await(const Context& ctx);
  void Cancel();

  PGconn* conn_;
  Clock::time_point created_at_;
  bool broken_ = false;
  std::unordered_map<std::string, std::string> prepared_;  // query text -> statement name
  int64_t statements_made_ = 0;                            // names are never reused
};

}  // namespace ostrel::store::pg
