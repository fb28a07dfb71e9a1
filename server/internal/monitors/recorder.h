// Recorder: what becomes of one finished check.
//
// In order: a heartbeat row, the previous state row, EvaluateState, the
// opening or resolving of an incident with its incident event, the new state
// row, a journal entry and a log line for a transition, then the live
// messages (a heartbeat message only for a stored heartbeat).
//
// The recorder remembers the state row it last read or wrote for each
// monitor. A check that evaluated from it to no transition is recorded in one
// statement, which inserts the heartbeat and moves the state row on only if
// the row is still the remembered one; if another writer (say a manual check
// on another instance) changed it, the check is evaluated again from the row
// as stored. Transitions always start from the stored row.
//
// A write that fails is logged at ERROR with the monitor and the error and,
// while the failure may pass (a lost connection, an overloaded server), tried
// again within the recording's time-out. Three rules keep the rows consistent
// where a statement fails for good between two others (there is no
// transaction around them):
//  - Recording runs on a context of its own, detached from the caller's, with
//    its own time-out: a caller that goes away cannot cut it in half.
//  - A transition takes effect only once its state row is stored: when that
//    (or the resolving of its incident) fails, the state row is left as it
//    was, no journal entry or transition message is written, and an incident
//    opened for it is resolved again, so that no open incident is ever left
//    without a state row pointing at it. The recorder then forgets the row
//    it remembered, and the next check starts from the stored one.
//  - Only a missing state row means "unknown"; when the row cannot be read,
//    nothing but the heartbeat is written.
// Checks of one monitor record one after the other; different monitors in
// parallel. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/pkg/runtime/time.h"
#include "server/internal/checkers/checker.h"
#include "server/internal/checkers/group.h"
#include "server/internal/monitors/bounded_result.h"
#include "server/internal/monitors/broadcaster.h"
#include "server/internal/monitors/messages.h"
#include "server/internal/monitors/state.h"
#include "server/internal/store/gen/queries.h"
#include "server/internal/store/pg/dbtx.h"

namespace ostrel::monitors {

// The result's duration in whole milliseconds (truncated), 0 to 2147483647.
int32_t CappedMillis(std::chrono::nanoseconds d);

struct RecordOutcome {
  HealthState health;  // the health the check reported
  StateEvaluation evaluation;
  bool state_stored = false;  // the state row (and so the transition) was written
};

class Recorder {
 public:
  // db must outlive the recorder. child_states, when given, learns the new
  // health of every recorded check (the group checker reads it).
  Recorder(store::pg::DBTX& db, std::shared_ptr<checkers::ChildStates> child_states,
           std::chrono::nanoseconds timeout = std::chrono::seconds(10));

  // Records one finished check of monitor taken at check_time and hands the
  // messages to broadcaster (none when null).
  RecordOutcome Record(const store::gen::Monitor& monitor, const checkers::Result& result, const Time& check_time,
                       Broadcaster* broadcaster);

  // Drops what the recorder remembers of a monitor that is no longer checked.
  void Forget(int64_t monitor_id);

 private:
  // What one recording has done so far.
  struct Progress {
    RecordOutcome out;
    bool heartbeat_stored = false;
    HealthState from;  // the stored health a transition starts from
  };
  bool RecordSteady(const Context& ctx, const store::gen::Monitor& monitor, const checkers::Result& result,
                    const Time& check_time, const store::gen::InsertHeartbeatParams& heartbeat, Progress& p);
  // Stores the heartbeat (unless stored already) and evaluates the check
  // from the stored state row, with any transition and incident it makes.
  void RecordFromStored(const Context& ctx, const store::gen::Monitor& monitor, const checkers::Result& result,
                        const Time& check_time, const store::gen::InsertHeartbeatParams& heartbeat, Progress& p);
  // Opens or resolves the evaluation's incident; false when the state row
  // must stay as it is.
  bool SettleIncident(const Context& ctx, const store::gen::Monitor& monitor, const Time& check_time,
                      const MonitorState& prev, StateEvaluation& ev, std::optional<int64_t>& opened);
  void Journal(const Context& ctx, const TransitionMessage& transition);
  static void Announce(Broadcaster& broadcaster, const checkers::Result& result,
                       const store::gen::InsertHeartbeatParams& heartbeat, const Progress& p,
                       const std::optional<TransitionMessage>& transition);
  void Remember(int64_t monitor_id, std::optional<MonitorState> state);
  std::optional<MonitorState> Remembered(int64_t monitor_id);

  // One mutex per monitor with a recording in progress.
  class MonitorLocks {
   public:
    class Guard {
     public:
      Guard(MonitorLocks& locks, int64_t id);
      ~Guard();
      Guard(const Guard&) = delete;
      Guard& operator=(const Guard&) = delete;

     private:
      MonitorLocks& locks_;
      int64_t id_;
      std::shared_ptr<std::mutex> slot_;
    };

   private:
    struct Slot {
      std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
      int users = 0;
    };
    std::mutex mu_;
    std::unordered_map<int64_t, Slot> slots_;  // guarded by mu_
  };

  store::gen::Queries queries_;
  const std::shared_ptr<checkers::ChildStates> child_states_;
  const std::chrono::nanoseconds timeout_;
  MonitorLocks locks_;
  std::mutex known_mu_;
  std::unordered_map<int64_t, MonitorState> known_;  // guarded by known_mu_: the last row read or written
};

}  // namespace ostrel::monitors
