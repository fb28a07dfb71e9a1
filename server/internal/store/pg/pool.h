// A small thread-safe pool of PostgreSQL connections.
//
// Connections are made on demand (so an unreachable server shows up at the
// first statement or Ping, not at construction) up to max_conns. An idle
// connection is closed once it is older than max_lifetime, or has been idle
// longer than max_idle_time while more than min_conns exist; these rules are
// applied when connections are borrowed or returned, never to a borrowed one.
// A zero (or negative) lifetime or idle time means no limit.
//
// A borrower waits a bounded time for a free connection (acquire_timeout,
// within its own context's deadline). A connection the server refuses while
// others of the pool are out (max_connections reached, say) is waited for
// like a busy one, instead of failing the borrower at once.
//
// Statements on the Pool itself borrow a connection for their own duration.
// Acquire hands out a Lease for work that must stay on one session, such as a
// session advisory lock held for hours: the connection is out of circulation
// until the lease is released or closed.
#pragma once

#include <chrono>
#include <memory>

#include "server/internal/store/pg/conn.h"

namespace ostrel::store::pg {

// max(4, number of CPUs): used when no valid size is configured.
int DefaultMaxConns();

inline constexpr std::chrono::seconds kDefaultAcquireTimeout{5};

struct PoolConfig {
  ConnConfig conn;
  int max_conns = 0;  // 0 or less: DefaultMaxConns()
  int min_conns = 0;  // clamped to max_conns
  std::chrono::nanoseconds max_lifetime{0};
  std::chrono::nanoseconds max_idle_time{0};
  // Longest wait for a free connection; 0 or less: only ctx bounds it.
  std::chrono::nanoseconds acquire_timeout = kDefaultAcquireTimeout;
};

class Lease;

class Pool : public DBTX {
 public:
  explicit Pool(PoolConfig cfg);  // makes no connection yet
  ~Pool() override;               // Close()
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Borrows a connection, waiting for a free one when all max_conns are in
  // use or the server refuses more. Errors: ctx's, ErrPoolTimeout (with the
  // server's refusal as cause, if any) after acquire_timeout, the connection
  // error when nothing of the pool is out to wait for, ErrPoolClosed after Close.
  Result<Lease> Acquire(const Context& ctx);
  // Borrows a connection and runs a trivial statement on it.
  Error Ping(const Context& ctx);
  // Closes the idle connections and refuses new borrowers; borrowed ones are
  // closed when their leases end. Safe to call more than once.
  void Close();

  Result<Rows> Execute(const Context& ctx, std::string_view sql, const Args& args) override;

  struct Stats {
    int total = 0;  // open or being opened
    int idle = 0;
    int in_use = 0;  // borrowed
    int max_conns = 0;
    int min_conns = 0;
  };
  Stats Stat() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// A borrowed connection. Destroying it gives the connection back, like
// Release(). Not thread-safe; may outlive the Pool object.
class Lease : public DBTX {
 public:
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  ~Lease() override;

  Result<Rows> Execute(const Context& ctx, std::string_view sql, const Args& args) override;
  // The session itself, e.g. for ExecuteScript. Valid while the lease holds it.
  Conn& Connection() { return *conn_; }
  bool Holds() const { return conn_ != nullptr; }

  // Returns the connection to the pool; one left in a transaction or broken
  // is closed instead. Session state such as advisory locks stays with the
  // connection, so a lease holding one must Close() instead.
  void Release();
  // Closes the connection, ending its session and freeing its slot.
  void Close();

 private:
  friend class Pool;
  Lease(std::shared_ptr<Pool::Shared> pool, std::unique_ptr<Conn> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}

  std::shared_ptr<Pool::Shared> pool_;
  std::unique_ptr<Conn> conn_;
};

}  // namespace ostrel::store::pg
