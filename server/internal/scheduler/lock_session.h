// The scheduler lock's database session: a PostgreSQL session advisory lock
// taken on one connection that stays out of the pool's circulation while it
// holds the lock, watched for its end, and released on that same session.
//
// The lock lives exactly as long as its session: a server restart, a
// terminated backend or a lost network path ends both, and another instance
// may take the lock at once. Watch is how the holder learns of it.
//
// Not thread-safe: one owner at a time (the scheduler's lock task, or Start
// and Stop while that task is not running). The pool must outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/pkg/runtime/context.h"
#include "core/pkg/runtime/error.h"
#include "server/internal/store/pg/pool.h"

namespace ostrel::scheduler {

class LockSession {
 public:
  LockSession(store::pg::Pool& pool, int64_t key) : pool_(pool), key_(key) {}
  ~LockSession() { Drop(); }
  LockSession(const LockSession&) = delete;
  LockSession& operator=(const LockSession&) = delete;

  // Tries once to take the lock on a connection borrowed from the pool: true
  // when it is held from now on, false when another session holds it.
  // Errors: the pool's or the query's (the connection is then closed, so a
  // lock taken without our knowing ends with it). A no-op while held.
  Result<bool> TryAcquire(const Context& ctx);
  bool Held() const { return lease_.has_value(); }

  // Waits up to period (less when ctx ends) for the session to end, then
  // makes sure with a trivial statement that the server still answers on it:
  // a server that vanished without closing the connection is noticed too.
  // The error that ended the session (it is then dropped), or none while it
  // stands or once ctx has ended.
  Error Watch(const Context& ctx, std::chrono::nanoseconds period);

  // Unlocks on the lock's own session within timeout and gives the
  // connection back; one that may still hold the lock is closed instead.
  void Release(std::chrono::nanoseconds timeout);
  // Closes the connection, which ends the lock if the session still held it.
  void Drop();

 private:
  store::pg::Pool& pool_;
  const int64_t key_;
  std::optional<store::pg::Lease> lease_;
};

}  // namespace ostrel::scheduler
