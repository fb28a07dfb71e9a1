#include "server/internal/scheduler/lock_session.h"

namespace ostrel::scheduler {

namespace pg = store::pg;

namespace {

// A busy server answers "SELECT 1" well within this; one that does not is
// as good as gone for scheduling.
constexpr auto kProbeTimeout = std::chrono::seconds(10);

}  // namespace

Result<bool> LockSession::TryAcquire(const Context& ctx) {
  if (lease_) return true;
  auto lease = pool_.Acquire(ctx);
  if (!lease.ok()) return lease.error();
  bool got = false;
  Error err =
      lease->QueryRow(ctx, "SELECT pg_try_advisory_lock($1)", pg::Args().Int64(key_)).Scan([&](pg::RowReader& r) {
        r.Scan(got);
      });
  if (err) {
    lease->Close();  // the answer is unknown: ending the session ends any lock it took
    return err;
  }
  if (!got) {
    lease->Release();
    return false;
  }
  lease_ = std::move(*lease);
  return true;
}

Error LockSession::Watch(const Context& ctx, std::chrono::nanoseconds period) {
  if (!lease_) return Error::New("scheduler lock not held");
  const Context window = ctx.WithTimeout(period);
  Error lost = lease_->Connection().WatchWhileIdle(window);
  window.Cancel();
  if (!lost && !ctx.Done()) {
    const Context probe = ctx.WithTimeout(kProbeTimeout);
    auto r = lease_->Exec(probe, "SELECT 1");
    probe.Cancel();
    if (!r.ok() && !ctx.Done()) lost = r.error();
  }
  if (lost) Drop();
  return lost;
}

void LockSession::Release(std::chrono::nanoseconds timeout) {
  if (!lease_) return;
  bool released = false;
  const Context ctx = Context::Background().WithTimeout(timeout);
  Error err =
      lease_->QueryRow(ctx, "SELECT pg_advisory_unlock($1)", pg::Args().Int64(key_)).Scan([&](pg::RowReader& r) {
        r.Scan(released);
      });
  // A session that may still hold the lock must not go back into circulation.
  if (!err && released) {
    lease_->Release();
  } else {
    lease_->Close();
  }
  lease_.reset();
}

void LockSession::Drop() {
  if (!lease_) return;
  lease_->Close();
  lease_.reset();
}

}  // namespace ostrel::scheduler
