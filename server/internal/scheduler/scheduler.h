// Scheduler: runs the check of every enabled monitor on a one-shot timer of
// its own, re-armed after each check, through a bounded queue and a fixed
// pool of worker threads, and records every result (monitors::Recorder).
// The first checks of a start-up are spread over one interval, while a few
// monitors that a later reload finds are checked at once; a check that finds
// the queue full is offered again after a short random back-off (jitter.h).
//
// Only one server instance per database schedules: the one holding a
// PostgreSQL session advisory lock (LockSession). An instance that finds the
// lock taken stands by and tries again every lock_retry_interval, so it takes
// over when the holder's session ends; it answers CheckNow meanwhile. When
// the holder's own lock session ends (a database restart, say), it stops
// dispatching at once, forgets its schedule, takes the lock again with a
// back-off and reloads. A check dispatched under a lock that has since been
// lost is cut short and not recorded by this instance.
//
// The lock task also reloads the enabled monitors when it takes the lock and
// every reload_interval: it schedules new ones, re-reads changed ones and
// drops those no longer enabled.
//
// Thread-safe. The pool must outlive the scheduler; Stop (also run by the
// destructor) joins every thread it started.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/pkg/runtime/bounded_queue.h"
#include "core/pkg/runtime/context.h"
#include "core/pkg/runtime/error.h"
#include "core/pkg/types/records.h"
#include "server/internal/checkers/group.h"
#include "server/internal/checkers/registry.h"
#include "server/internal/monitors/broadcaster.h"
#include "server/internal/monitors/recorder.h"
#include "server/internal/scheduler/jitter.h"
#include "server/internal/scheduler/lock_session.h"
#include "server/internal/scheduler/timer_queue.h"
#include "server/internal/secret/box.h"
#include "server/internal/store/gen/queries.h"
#include "server/internal/store/pg/pool.h"

namespace ostrel::scheduler {

using Monitor = store::gen::Monitor;

// The advisory lock key: the ASCII bytes "OSTRELSC", most significant first.
inline constexpr int64_t kLockKey = 0x4F535452454C5343;

struct Options {
  int workers = 25;
  size_t queue_capacity = 5000;
  std::chrono::nanoseconds reload_interval = std::chrono::seconds(30);
  // How often a standing-by instance tries the lock, and the longest pause
  // of the back-off after losing it.
  std::chrono::nanoseconds lock_retry_interval = std::chrono::seconds(5);
  // The whole recording of one check, detached from the check's caller.
  std::chrono::nanoseconds record_timeout = std::chrono::seconds(10);
  RandomSource random = CryptoRandom;
  // Opens the monitors' sealed secret envelopes for their checks; without
  // it a monitor that has one fails its check.
  std::shared_ptr<const secret::Box> secret_box;
};

class Scheduler {
 public:
  // pool must outlive the scheduler; registry is required.
  Scheduler(store::pg::Pool& pool, std::shared_ptr<const checkers::Registry> registry, Options opts = {});
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Where the live messages go (none until set).
  void SetBroadcaster(std::shared_ptr<monitors::Broadcaster> broadcaster);

  // Tries the lock and starts the workers, the timers and the lock task on a
  // context derived from ctx. Not getting the lock is no error: the instance
  // logs that it stands by and its lock task keeps trying. Errors:
  // "acquiring scheduler advisory lock: %w" (nothing is started). A no-op
  // once started.
  Error Start(const Context& ctx);

  // Stops the tasks and timers, joins them, then releases the lock on its
  // own session within 3 seconds. Checks in progress are cut short by the
  // ended context and not recorded. Silent when not started.
  void Stop();

  // (Re)arms the timer of one monitor from this snapshot; a disabled one is
  // only unscheduled. A no-op unless this instance is scheduling.
  void ScheduleMonitor(const Monitor& snapshot);

  // Checks one monitor now and records it like a scheduled check, enabled or
  // not, standing by or not; its timer is untouched. The answer carries the
  // result as it was recorded and sent (monitors::BoundResult). Errors:
  // "monitor not found: %w", the registry's "unknown checker type: <type>",
  // or ctx's error when ctx ended before the probe finished (nothing is then
  // recorded).
  ostrel::Result<types::CheckResultDTO> CheckNow(const Context& ctx, int64_t monitor_id);

  // Observers, for the server's own diagnostics and tests. Running: this
  // instance schedules now (started and holding the lock).
  bool Running() const;
  bool HoldsLock() const;
  // The snapshot a scheduled monitor is checked from.
  std::optional<Monitor> Scheduled(int64_t monitor_id) const;
  size_t ScheduledCount() const;

 private:
  struct Task {
    Monitor monitor;
    uint64_t generation = 0;
    uint64_t lock_term = 0;  // the lock tenure it was dispatched under
  };
  struct Entry {
    Monitor monitor;
    uint64_t generation = 0;  // of its pending (or last fired) timer
  };
  struct CheckOutcome {
    checkers::Result result;
    types::HealthState health;
    Error err;
  };

  // The lock_term of a manual check, which needs no lock.
  static constexpr uint64_t kManualCheck = 0;

  bool SchedulingLocked() const { return running_ && has_lock_; }
  bool LockTermCurrentLocked(uint64_t lock_term) const { return SchedulingLocked() && lock_term == lock_term_; }
  void BeginLockTermLocked(const Context& run_ctx);
  void ScheduleFirstCheck(const Monitor& snapshot, std::chrono::nanoseconds delay);
  void ArmLocked(Entry& entry, std::chrono::nanoseconds delay);
  void Enqueue(int64_t id, uint64_t generation);
  void NoteQueueFull(bool full);
  void Rearm(int64_t id, uint64_t generation, std::chrono::nanoseconds delay);
  void WorkerLoop(const Context& ctx);
  std::optional<Context> CheckContext(uint64_t lock_term) const;
  void LoadAndScheduleLoop(const Context& ctx, bool standing_by);
  bool RetakeLock(const Context& ctx, bool& standing_by);
  void LoseLock(const Error& cause);
  // first_load: the first under this tenure of the lock, whose new monitors
  // are all spread.
  bool Reload(const Context& ctx, bool first_load);
  void RefreshChildStates(const Context& ctx, const Monitor& group);
  CheckOutcome ExecuteCheck(const Context& ctx, const Monitor& monitor, uint64_t lock_term);

  const std::shared_ptr<const checkers::Registry> registry_;
  const Options opts_;
  store::gen::Queries queries_;
  std::shared_ptr<checkers::ChildStates> child_states_;  // of the group checker, if registered
  monitors::Recorder recorder_;
  BoundedQueue<Task> tasks_;
  TimerQueue timers_;
  // The current burst of a full queue; only the timer thread (Enqueue) uses it.
  struct {
    int64_t delayed = 0;
    TimerQueue::Clock::time_point since;
  } queue_full_;

  mutable std::shared_mutex mu_;
  // guarded by mu_:
  bool running_ = false;  // from Start to Stop, standing by or not
  bool has_lock_ = false;
  uint64_t lock_term_ = 0;  // counts the times the lock was taken
  Context run_ctx_;
  Context term_ctx_;  // of the checks dispatched under the current lock; ends with it
  std::shared_ptr<monitors::Broadcaster> broadcaster_;
  std::unordered_map<int64_t, Entry> active_target_;
  uint64_t next_generation_ = 0;

  // Serialises Start and Stop, which join threads and so cannot hold mu_.
  std::mutex life_mu_;
  // guarded by life_mu_:
  std::vector<std::thread> threads_;
  // The lock's session. Start and Stop use it under life_mu_; in between
  // only the lock task does.
  LockSession lock_;
};

// The scheduler as start-up builds it: the default Options with the box.
std::unique_ptr<Scheduler> NewScheduler(store::pg::Pool& pool, std::shared_ptr<const checkers::Registry> registry,
                                        std::shared_ptr<const secret::Box> secret_box);

}  // namespace ostrel::scheduler
