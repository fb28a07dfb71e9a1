// The last monitor list answer, kept with the versions it was built from
// (ListMonitorVersions: every monitor's row version, health and last check).
// While none of them changed, a list request costs the versions query and
// the write, not joining, stamping and tagging every monitor's part again.
//
// The list is the same for every caller allowed to read it, so one answer
// serves them all. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/internal/store/gen/models.h"

namespace ostrel::api::monitors {

struct ListAnswer {
  std::string body;
  std::string tag;  // the body's ETag
};

class KeptListAnswer {
 public:
  // The answer kept for exactly these versions (same monitors, order, row
  // versions, health and last check), or null.
  std::shared_ptr<const ListAnswer> Find(const std::vector<store::gen::MonitorVersion>& versions) const;

  // Keeps answer, built from versions, in place of the one kept.
  void Keep(std::vector<store::gen::MonitorVersion> versions, std::shared_ptr<const ListAnswer> answer);

 private:
  struct Kept {
    std::vector<store::gen::MonitorVersion> versions;
    std::shared_ptr<const ListAnswer> answer;
  };

  mutable std::mutex mu_;
  // guarded by mu_; compared outside it, as Kept never changes once made.
  std::shared_ptr<const Kept> kept_;
};

}  // namespace ostrel::api::monitors
