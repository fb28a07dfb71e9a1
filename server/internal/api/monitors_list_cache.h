// The monitor list's answer, assembled from each monitor's JSON object kept
// from one request to the next: masking and encoding the configurations is
// most of what a list costs, and monitors rarely change.
//
// An entry is good while the monitor's row version (ListMonitorVersions) is
// the one it was built from; the version changes with every write to the
// row, so writes through another instance or by hand are seen as well.
// Deleting through this instance also drops the entry at once (Forget).
// Thread-safe.
//
// Values that change with every check (a monitor's last health, its last
// check time) must not be cached here. A part is the monitor's object
// without its closing brace, for that reason: JoinListAnswer's extra
// appends such keys, read fresh for the part's id, as ",\"key\":value"
// before the brace.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/pkg/runtime/context.h"
#include "core/pkg/runtime/error.h"
#include "server/internal/store/gen/queries.h"

namespace ostrel::api::monitors {

// One monitor of the list: its encoded object without the closing brace.
struct ListPart {
  int64_t id = 0;
  std::shared_ptr<const std::string> open_object;
};

class ListCache {
 public:
  // The parts of the monitors in versions (ListMonitorVersions, in id
  // order), rows read only for those not cached at their listed version;
  // a monitor deleted meanwhile is left out. The error of the failed query,
  // if one fails.
  Result<std::vector<ListPart>> Load(const Context& ctx, store::gen::Queries& queries,
                                     const std::vector<store::gen::MonitorVersion>& versions);

  // Drops the entry of a deleted monitor.
  void Forget(int64_t id);

 private:
  struct Entry {
    int64_t version = 0;
    std::shared_ptr<const std::string> open_object;
  };

  // Reads the rows of the monitors without a good entry and caches them.
  Error Refresh(const Context& ctx, store::gen::Queries& queries,
                const std::vector<store::gen::MonitorVersion>& missing);

  std::mutex mu_;
  // guarded by mu_: monitor id -> entry; ids no longer listed are dropped
  // on each Load.
  std::unordered_map<int64_t, Entry> entries_;
};

// The list answer's body: the parts as a JSON array, and a line feed;
// extra (when set) appends each part's fresh keys before its brace.
// extra_size is about what extra adds to one part, so the answer is sized once.
std::string JoinListAnswer(const std::vector<ListPart>& parts,
                           const std::function<void(int64_t id, std::string& out)>& extra = {}, size_t extra_size = 0);

}  // namespace ostrel::api::monitors
