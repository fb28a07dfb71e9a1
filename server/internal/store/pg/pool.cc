#include "server/internal/store/pg/pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ostrel::store::pg {

int DefaultMaxConns() { return std::max(4, static_cast<int>(std::thread::hardware_concurrency())); }

struct Pool::Shared {
  using Clock = Conn::Clock;

  struct Idle {
    std::unique_ptr<Conn> conn;
    Clock::time_point since;
  };

  explicit Shared(PoolConfig c) : cfg(std::move(c)) {
    if (cfg.max_conns <= 0) cfg.max_conns = DefaultMaxConns();
    cfg.min_conns = std::clamp(cfg.min_conns, 0, cfg.max_conns);
  }

  bool TooOld(const Conn& c, Clock::time_point now) const {
    return cfg.max_lifetime > cfg.max_lifetime.zero() && now - c.CreatedAt() >= cfg.max_lifetime;
  }

  // Moves expired idle connections to out. Caller holds mu.
  void ReapLocked(Clock::time_point now, std::vector<std::unique_ptr<Conn>>& out) {
    for (auto it = idle.begin(); it != idle.end();) {
      bool idle_too_long =
          cfg.max_idle_time > cfg.max_idle_time.zero() && now - it->since >= cfg.max_idle_time && total > cfg.min_conns;
      if (TooOld(*it->conn, now) || idle_too_long) {
        out.push_back(std::move(it->conn));
        it = idle.erase(it);
        --total;
        cv.notify_one();
      } else {
        ++it;
      }
    }
  }

  // Takes back a borrowed connection.
  void Return(std::unique_ptr<Conn> conn) {
    std::unique_ptr<Conn> doomed;
    {
      std::lock_guard lock(mu);
      if (closed || !conn->Reusable() || TooOld(*conn, Clock::now())) {
        doomed = std::move(conn);
        --total;
        cv.notify_all();  // as in Forget
      } else {
        idle.push_back(Idle{std::move(conn), Clock::now()});
        cv.notify_one();
      }
    }
    // doomed closes here, outside the lock: PQfinish talks to the server.
  }

  void Forget(std::unique_ptr<Conn> conn) {
    {
      std::lock_guard lock(mu);
      --total;
      cv.notify_all();  // a waiter for a returned connection may connect anew now
    }
    conn.reset();
  }

  PoolConfig cfg;
  mutable std::mutex mu;  // guards the fields below
  std::condition_variable_any cv;
  std::deque<Idle> idle;  // most recently returned at the back
  int total = 0;          // idle + borrowed + being connected
  bool closed = false;
};

Pool::Pool(PoolConfig cfg) : shared_(std::make_shared<Shared>(std::move(cfg))) {}

Pool::~Pool() { Close(); }

namespace {

Error TimedOut(const Error& refused) {
  if (!refused) return ErrPoolTimeout();
  return Error::WithCauses(ErrPoolTimeout().Text() + ": " + refused.Text(), {ErrPoolTimeout(), refused});
}

}  // namespace

Result<Lease> Pool::Acquire(const Context& ctx) {
  auto s = shared_;
  // What a wait for a connection ends with: ctx, or the pool's own bound
  // when that comes first. Made when a borrower first has to wait.
  std::optional<Context> wait_ctx;
  // Set after the server refused a connection while others of ours were out:
  // wait for one of those instead of asking the server again at once.
  Error refused;
  bool await_return = false;
  for (;;) {
    std::vector<std::unique_ptr<Conn>> doomed;
    std::unique_ptr<Conn> candidate;
    bool may_connect = false;
    {
      std::unique_lock lock(s->mu);
      for (;;) {
        if (s->closed) return ErrPoolClosed();
        if (Error e = ctx.Err()) return e;
        s->ReapLocked(Shared::Clock::now(), doomed);
        if (!s->idle.empty()) {
          candidate = std::move(s->idle.back().conn);
          s->idle.pop_back();
          break;
        }
        if (await_return && s->total == 0) await_return = false;  // nothing left to come back
        if (!await_return && s->total < s->cfg.max_conns) {
          ++s->total;
          may_connect = true;
          break;
        }
        if (!doomed.empty()) break;  // close those first, outside the lock
        if (!wait_ctx) {
          const auto bound = s->cfg.acquire_timeout;
          wait_ctx =
              bound > bound.zero() ? ctx.WithTimeout(std::chrono::duration_cast<Context::Clock::duration>(bound)) : ctx;
        }
        // Until a connection comes back, or room to connect (or, while one
        // refused connection waits for ours to return, none is out).
        const bool changed = Wait(*wait_ctx, lock, s->cv, [&] {
          return s->closed || !s->idle.empty() || (await_return ? s->total == 0 : s->total < s->cfg.max_conns);
        });
        if (!changed) {
          if (Error e = ctx.Err()) return e;
          return TimedOut(refused);
        }
      }
    }
    doomed.clear();
    if (candidate) {
      if (candidate->AliveWhileIdle()) return Lease(s, std::move(candidate));
      s->Forget(std::move(candidate));  // dropped by the server while idle
      continue;
    }
    if (may_connect) {
      auto conn = Conn::Connect(ctx, s->cfg.conn);
      if (conn.ok()) return Lease(s, std::move(*conn));
      bool others_out;
      {
        std::lock_guard lock(s->mu);
        --s->total;
        others_out = s->total > 0;
        s->cv.notify_all();
      }
      if (!others_out || ctx.Err()) return conn.error();
      refused = conn.error();
      await_return = true;
    }
  }
}

Error Pool::Ping(const Context& ctx) {
  auto r = Execute(ctx, "SELECT 1", Args());
  return r.ok() ? Error() : r.error();
}

void Pool::Close() {
  std::deque<Shared::Idle> doomed;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->closed) return;
    shared_->closed = true;
    shared_->total -= static_cast<int>(shared_->idle.size());
    doomed.swap(shared_->idle);
    shared_->cv.notify_all();
  }
}

Result<Rows> Pool::Execute(const Context& ctx, std::string_view sql, const Args& args) {
  auto lease = Acquire(ctx);
  if (!lease.ok()) return lease.error();
  return lease->Execute(ctx, sql, args);  // the lease returns the connection as it ends
}

Pool::Stats Pool::Stat() const {
  std::lock_guard lock(shared_->mu);
  Stats st;
  st.total = shared_->total;
  st.idle = static_cast<int>(shared_->idle.size());
  st.in_use = st.total - st.idle;
  st.max_conns = shared_->cfg.max_conns;
  st.min_conns = shared_->cfg.min_conns;
  return st;
}

// ---- Lease ----

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

Lease::~Lease() { Release(); }

Result<Rows> Lease::Execute(const Context& ctx, std::string_view sql, const Args& args) {
  if (!conn_) return Error::New("lease no longer holds a connection");
  return conn_->Execute(ctx, sql, args);
}

void Lease::Release() {
  if (conn_ && pool_) pool_->Return(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

void Lease::Close() {
  if (conn_ && pool_) pool_->Forget(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

}  // namespace ostrel::store::pg
