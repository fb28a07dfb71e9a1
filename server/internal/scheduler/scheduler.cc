#include "server/internal/scheduler/scheduler.h"

#include <unordered_set>

#include "core/pkg/runtime/required.h"
#include "server/internal/checkers/config.h"
#include "server/internal/logging/log.h"
#include "server/internal/monitors/bounded_result.h"
#include "server/internal/secret/monitor_secrets.h"
#include "server/internal/store/pg/errors.h"

namespace ostrel::scheduler {

namespace pg = store::pg;
using namespace std::chrono_literals;

namespace {

constexpr auto kUnlockTimeout = 3s;
constexpr auto kQueueFullReport = 10s;
// The first pause after losing the lock; it doubles up to lock_retry_interval.
constexpr auto kFirstLockRetry = 1s;
// Bounds one attempt at the lock and one load, so that a database that
// stopped answering cannot hold the lock task.
constexpr auto kLockAttemptTimeout = 10s;
constexpr auto kLoadTimeout = 30s;
// A reload after the first that finds at most this many monitors it had not
// scheduled (created or enabled meanwhile) checks them at once, so that a new
// monitor is checked within one reload interval. A larger batch (an import)
// is spread over its interval like a start-up: checked together, more than
// this many monitors of one host would find the per-host probe limit full,
// and the probes it refuses would show as failures.
constexpr size_t kPromptBatch = checkers::Registry::kMaxProbesPerHost;

// Whether a re-read row differs in anything a check depends on. updated_at
// alone would do if every writer moved it; comparing the fields does not
// rely on that.
bool Changed(const Monitor& a, const Monitor& b) {
  return a.updated_at != b.updated_at || a.name != b.name || a.type != b.type || a.config != b.config ||
         a.enabled != b.enabled || a.interval_s != b.interval_s || a.timeout_s != b.timeout_s ||
         a.fail_threshold != b.fail_threshold || a.upside_down != b.upside_down ||
         a.tls_verify_disabled != b.tls_verify_disabled || a.secrets_ct != b.secrets_ct;
}

}  // namespace

Scheduler::Scheduler(pg::Pool& pool, std::shared_ptr<const checkers::Registry> registry, Options opts)
    : registry_(Required(std::move(registry), "checker registry")),
      opts_(std::move(opts)),
      queries_(pool),
      child_states_(registry_->Group() ? registry_->Group()->States() : nullptr),
      recorder_(pool, child_states_, opts_.record_timeout),
      tasks_(opts_.queue_capacity),
      timers_([this](int64_t id, uint64_t generation, TimerQueue::Clock::time_point) { Enqueue(id, generation); }),
      lock_(pool, kLockKey) {}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::SetBroadcaster(std::shared_ptr<monitors::Broadcaster> broadcaster) {
  std::unique_lock lock(mu_);
  broadcaster_ = std::move(broadcaster);
}

Error Scheduler::Start(const Context& ctx) {
  std::lock_guard life(life_mu_);
  std::unique_lock lock(mu_);
  if (running_) return {};
  auto taken = lock_.TryAcquire(ctx);
  if (!taken.ok()) return Error::Wrap("acquiring scheduler advisory lock", taken.error());
  const bool got = *taken;
  run_ctx_ = ctx.WithCancel();
  running_ = true;
  if (got) BeginLockTermLocked(run_ctx_);
  const Context run_ctx = run_ctx_;
  lock.unlock();

  if (!got) logging::Info("Another Ostrel instance holds the scheduler lock; standing by");
  timers_.Start();
  for (int i = 0; i < opts_.workers; ++i) threads_.emplace_back([this, run_ctx] { WorkerLoop(run_ctx); });
  threads_.emplace_back([this, run_ctx, got] { LoadAndScheduleLoop(run_ctx, !got); });
  if (got) logging::Info("Scheduler started with bounded workers", {{"workers", opts_.workers}});
  return {};
}

// A new tenure of the lock: checks dispatched from now on run on term_ctx_,
// which ends when this tenure does.
void Scheduler::BeginLockTermLocked(const Context& run_ctx) {
  has_lock_ = true;
  ++lock_term_;
  term_ctx_ = run_ctx.WithCancel();
}

void Scheduler::Stop() {
  std::lock_guard life(life_mu_);
  {
    std::unique_lock lock(mu_);
    if (!running_) return;
    running_ = false;
    run_ctx_.Cancel();
    active_target_.clear();
    has_lock_ = false;
  }
  // Workers take mu_ (to re-arm, to read the broadcaster): join without it.
  timers_.Stop();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  while (tasks_.TryPop()) {
  }
  lock_.Release(kUnlockTimeout);
  logging::Info("Scheduler stopped successfully");
}

void Scheduler::ScheduleMonitor(const Monitor& snapshot) {
  ScheduleFirstCheck(snapshot, FirstCheckDelay(snapshot.interval_s, opts_.random));
}

void Scheduler::ScheduleFirstCheck(const Monitor& snapshot, std::chrono::nanoseconds delay) {
  Monitor copy = snapshot;
  std::unique_lock lock(mu_);
  if (!SchedulingLocked()) return;
  active_target_.erase(copy.id);
  if (!copy.enabled) return;
  const int64_t id = copy.id;
  Entry& entry = active_target_[id];
  entry.monitor = std::move(copy);
  ArmLocked(entry, delay);
}

void Scheduler::ArmLocked(Entry& entry, std::chrono::nanoseconds delay) {
  entry.generation = ++next_generation_;
  timers_.Arm(entry.monitor.id, entry.generation, TimerQueue::Clock::now() + delay);
}

void Scheduler::Enqueue(int64_t id, uint64_t generation) {
  Task task;
  {
    std::shared_lock lock(mu_);
    if (!SchedulingLocked()) return;
    auto it = active_target_.find(id);
    if (it == active_target_.end() || it->second.generation != generation) return;  // replaced or dropped
    task = Task{it->second.monitor, generation, lock_term_};
  }
  const bool queued = tasks_.TryPush(std::move(task));
  NoteQueueFull(!queued);
  // Waiting a whole interval would push the check into the next crowd; a
  // short random pause lets the workers catch up.
  if (!queued) Rearm(id, generation, QueueFullBackoff(opts_.random));
}

// One warning per burst of a full queue, with how many checks it delayed:
// at the burst's end, or every kQueueFullReport while it lasts.
void Scheduler::NoteQueueFull(bool full) {
  const auto now = TimerQueue::Clock::now();
  if (full && queue_full_.delayed++ == 0) queue_full_.since = now;
  if (queue_full_.delayed == 0 || (full && now - queue_full_.since < kQueueFullReport)) return;
  logging::Warn("Scheduler task queue full, probes delayed by a short back-off",
                {{"delayed", queue_full_.delayed},
                 {"for_ms", std::chrono::duration_cast<std::chrono::milliseconds>(now - queue_full_.since).count()}});
  queue_full_ = {};
}

// Re-arms from the snapshot that fired, unless the reload replaced or dropped
// the monitor meanwhile (a replaced one already has its own timer).
void Scheduler::Rearm(int64_t id, uint64_t generation, std::chrono::nanoseconds delay) {
  std::unique_lock lock(mu_);
  if (!SchedulingLocked()) return;
  auto it = active_target_.find(id);
  if (it == active_target_.end() || it->second.generation != generation) return;
  ArmLocked(it->second, delay);
}

void Scheduler::WorkerLoop(const Context& ctx) {
  while (std::optional<Task> task = tasks_.Pop(ctx)) {
    std::optional<Context> check_ctx = CheckContext(task->lock_term);
    if (!check_ctx) continue;  // queued under a lock since lost: no check without the lock
    try {
      (void)ExecuteCheck(*check_ctx, task->monitor, task->lock_term);
    } catch (const std::exception& e) {
      logging::Error("Scheduled check failed unexpectedly", {{"monitor_id", task->monitor.id}, {"error", e.what()}});
    } catch (...) {
      logging::Error("Scheduled check failed unexpectedly", {{"monitor_id", task->monitor.id}});
    }
    // The next check comes one interval after this one finished, so the
    // timers never run one monitor twice at once.
    Rearm(task->monitor.id, task->generation, CalculateJitter(task->monitor.interval_s, opts_.random));
  }
}

// The context of a check dispatched under lock_term: none when that tenure
// of the lock is over.
std::optional<Context> Scheduler::CheckContext(uint64_t lock_term) const {
  std::shared_lock lock(mu_);
  if (!LockTermCurrentLocked(lock_term)) return std::nullopt;
  return term_ctx_;
}

// The lock task: while the lock is held, reloads and watches the lock's
// session in between; without it, tries to take it again, with a back-off
// after a loss and every lock_retry_interval while another instance holds it.
void Scheduler::LoadAndScheduleLoop(const Context& ctx, bool standing_by) {
  try {
    auto pause = opts_.lock_retry_interval;
    bool first_load = true;  // under this tenure of the lock
    while (!ctx.Done()) {
      if (!HoldsLock()) {
        if (ctx.SleepFor(pause)) return;
        if (!RetakeLock(ctx, standing_by)) {
          pause = standing_by ? opts_.lock_retry_interval
                              : std::min<std::chrono::nanoseconds>(pause * 2, opts_.lock_retry_interval);
          continue;
        }
        first_load = true;
      }
      // A failed load is tried again soon rather than a whole interval later:
      // after taking the lock over, nothing is scheduled until one succeeds.
      const Context load = ctx.WithTimeout(kLoadTimeout);
      const bool loaded = Reload(load, first_load);
      load.Cancel();
      first_load = first_load && !loaded;
      Error lost =
          lock_.Watch(ctx, loaded ? opts_.reload_interval : std::min(opts_.reload_interval, opts_.lock_retry_interval));
      if (lost) {
        LoseLock(lost);
        standing_by = false;
        pause = std::min<std::chrono::nanoseconds>(kFirstLockRetry, opts_.lock_retry_interval);
      }
    }
  } catch (const std::exception& e) {
    logging::Error("Scheduler lock task stopped unexpectedly", {{"error", e.what()}});
  } catch (...) {
    logging::Error("Scheduler lock task stopped unexpectedly");
  }
}

// One attempt to take the lock; on success scheduling starts over from a
// fresh load. standing_by tells (and learns) whether another instance held
// the lock since this one last had it.
bool Scheduler::RetakeLock(const Context& ctx, bool& standing_by) {
  const Context attempt = ctx.WithTimeout(kLockAttemptTimeout);
  auto taken = lock_.TryAcquire(attempt);
  attempt.Cancel();
  if (!taken.ok()) {
    logging::Debug("Scheduler lock not taken", {{"error", taken.error()}});
    return false;
  }
  if (!*taken) {
    if (!standing_by) logging::Info("Another Ostrel instance holds the scheduler lock; standing by");
    standing_by = true;
    return false;
  }
  {
    std::unique_lock lock(mu_);
    if (!running_) return false;  // stopping: Stop releases the lock
    BeginLockTermLocked(ctx);
  }
  if (standing_by) {
    logging::Info("Standby instance took over scheduling", {{"workers", opts_.workers}});
  } else {
    logging::Info("Scheduler lock taken again; scheduling resumed");
  }
  return true;
}

// The lock's session ended, and another instance may hold the lock by now:
// nothing more is dispatched, checks in progress are cut short, and the
// schedule is forgotten until the lock is ours again.
void Scheduler::LoseLock(const Error& cause) {
  std::vector<int64_t> forgotten;
  {
    std::unique_lock lock(mu_);
    has_lock_ = false;
    term_ctx_.Cancel();
    for (const auto& [id, entry] : active_target_) forgotten.push_back(id);
    active_target_.clear();
  }
  while (tasks_.TryPop()) {
  }
  // Another instance may record these meanwhile: start from the stored rows.
  for (int64_t id : forgotten) recorder_.Forget(id);
  logging::Warn("Scheduler lock session lost; scheduling paused until the lock is taken again", {{"error", cause}});
}

bool Scheduler::Reload(const Context& ctx, bool first_load) {
  auto rows = queries_.ListEnabledMonitors(ctx);
  if (!rows.ok()) return false;  // the next tick tries again

  std::unordered_set<int64_t> listed;
  std::vector<const Monitor*> found, changed;
  {
    std::shared_lock lock(mu_);
    for (const Monitor& row : *rows) {
      listed.insert(row.id);
      auto it = active_target_.find(row.id);
      if (it == active_target_.end()) {
        found.push_back(&row);
      } else if (Changed(it->second.monitor, row)) {
        changed.push_back(&row);
      }
    }
  }
  const auto schedule = [&](const Monitor& row, std::chrono::nanoseconds delay) {
    if (row.type == "group") RefreshChildStates(ctx, row);  // before its first check, which may come at once
    ScheduleFirstCheck(row, delay);
  };
  const bool at_once = !first_load && found.size() <= kPromptBatch;
  for (const Monitor* row : found) schedule(*row, at_once ? 0ns : FirstCheckDelay(row->interval_s, opts_.random));
  for (const Monitor* row : changed) schedule(*row, FirstCheckDelay(row->interval_s, opts_.random));

  // Deleted or disabled since the last read: stop checking them.
  std::vector<int64_t> dropped;
  {
    std::unique_lock lock(mu_);
    for (auto it = active_target_.begin(); it != active_target_.end();) {
      if (listed.contains(it->first)) {
        ++it;
      } else {
        dropped.push_back(it->first);
        it = active_target_.erase(it);
      }
    }
  }
  for (int64_t id : dropped) recorder_.Forget(id);
  if (!child_states_) return true;
  for (int64_t id : dropped) {
    auto row = queries_.GetMonitorByID(ctx, id);
    if (!row.ok() && row.error().Is(pg::ErrNoRows())) child_states_->Remove(id);  // deleted: down in every group
  }
  return true;
}

// A group's children as the store knows them: at start-up, and for a manual
// check on an instance whose own checks may not keep the table current.
void Scheduler::RefreshChildStates(const Context& ctx, const Monitor& group) {
  if (!child_states_) return;
  checkers::GroupConfig cfg;
  (void)checkers::UnmarshalConfig(group.config, cfg);  // what decoded is what the checker will read
  for (int64_t child : cfg.child_monitor_ids) {
    auto state = queries_.GetMonitorState(ctx, child);
    if (state.ok()) {
      child_states_->Set(child, state->health);
    } else if (state.error().Is(pg::ErrNoRows())) {
      child_states_->Remove(child);
    }
  }
}

Scheduler::CheckOutcome Scheduler::ExecuteCheck(const Context& ctx, const Monitor& monitor, uint64_t lock_term) {
  auto checker = registry_->Get(monitor.type);
  if (!checker.ok()) {
    logging::Error("Checker not found for monitor type", {{"type", monitor.type}, {"monitor_id", monitor.id}});
    return {checkers::Result{}, types::kHealthUnknown, checker.error()};
  }

  checkers::Target target;
  target.monitor_id = monitor.id;
  target.name = monitor.name;
  target.type = monitor.type;
  target.config = monitor.config;
  target.timeout = std::chrono::seconds(std::max(monitor.timeout_s, 0));
  target.tls_verify_disabled = monitor.tls_verify_disabled;
  target.upside_down = monitor.upside_down;

  checkers::Result result;
  // A secret that does not open fails the check: the stored text is never
  // used in its place, and a device is never tried without its credentials.
  if (auto secrets = secret::OpenMonitorSecrets(opts_.secret_box.get(), monitor.id, monitor.secrets_ct.value_or(""));
      secrets.ok()) {
    target.secrets = std::move(*secrets);
    const Context probe_ctx = ctx.WithTimeout(target.timeout);  // a zero time-out has ended already
    // What a target says reaches the database, every live client and the
    // manual check's answer only in bounded form.
    result = monitors::BoundResult(checkers::RunCheck(**checker, probe_ctx, target));
    probe_ctx.Cancel();
  } else {
    result = checkers::NotAttempted(std::chrono::nanoseconds(0), secrets.error().Text());
  }
  const Time check_time = Time::Now().Local();

  // A probe cut short by its caller (stop, or a client gone) is no verdict
  // on the target: record nothing rather than a false failure.
  if (Error err = ctx.Err()) return {std::move(result), types::kHealthUnknown, err};

  std::shared_ptr<monitors::Broadcaster> broadcaster;
  {
    std::shared_lock lock(mu_);
    // The lock was lost while the probe ran: whoever holds it now records.
    if (lock_term != kManualCheck && !LockTermCurrentLocked(lock_term)) {
      return {std::move(result), types::kHealthUnknown, {}};
    }
    broadcaster = broadcaster_;
  }
  monitors::RecordOutcome out = recorder_.Record(monitor, result, check_time, broadcaster.get());
  return {std::move(result), std::move(out.health), {}};
}

ostrel::Result<types::CheckResultDTO> Scheduler::CheckNow(const Context& ctx, int64_t monitor_id) {
  auto row = queries_.GetMonitorByID(ctx, monitor_id);
  if (!row.ok()) return Error::Wrap("monitor not found", row.error());
  if (row->type == "group") RefreshChildStates(ctx, *row);

  CheckOutcome out = ExecuteCheck(ctx, *row, kManualCheck);
  if (out.err) return out.err;

  types::CheckResultDTO dto;
  dto.monitor_id = row->id;
  dto.success = out.result.success;
  dto.raw_success = out.result.raw_success;
  dto.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(out.result.duration).count();
  dto.health = std::move(out.health);
  dto.diagnostic = std::move(out.result.diagnostic);
  dto.details = std::move(out.result.details);
  dto.checked_at = Time::Now().Local();
  return dto;
}

bool Scheduler::Running() const {
  std::shared_lock lock(mu_);
  return SchedulingLocked();
}

bool Scheduler::HoldsLock() const {
  std::shared_lock lock(mu_);
  return has_lock_;
}

std::optional<Monitor> Scheduler::Scheduled(int64_t monitor_id) const {
  std::shared_lock lock(mu_);
  auto it = active_target_.find(monitor_id);
  if (it == active_target_.end()) return std::nullopt;
  return it->second.monitor;
}

size_t Scheduler::ScheduledCount() const {
  std::shared_lock lock(mu_);
  return active_target_.size();
}

std::unique_ptr<Scheduler> NewScheduler(pg::Pool& pool, std::shared_ptr<const checkers::Registry> registry,
                                        std::shared_ptr<const secret::Box> secret_box) {
  Options opts;
  opts.secret_box = std::move(secret_box);
  return std::make_unique<Scheduler>(pool, std::move(registry), std::move(opts));
}

}  // namespace ostrel::scheduler
