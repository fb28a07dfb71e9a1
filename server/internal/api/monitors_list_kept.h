// The last monitor list answer, kept with the digest of the versions it was
// built from (ListMonitorVersions: every monitor's row version, health and
// last check). While the digest is unchanged, a list request costs a
// one-row query and the write, not reading ~1,000 rows and joining,
// stamping and tagging every monitor's part again.
//
// The list is the same for every caller allowed to read it, so one answer
// serves them all. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "server/internal/store/gen/models.h"

namespace ostrel::api::monitors {

struct ListAnswer {
  std::string body;
  std::string tag;  // ListTag of the digest it was built from
};

// The list's ETag for a digest: weak, from its state digest. Two answers
// that differ only in last check times carry the same tag, so a client
// holding either gets 304 while no monitor, health or start of a health
// changed. That is all a client reads the check times for: whether the
// stored health is newer than the heartbeats it holds, and a heartbeat
// newer than an unchanged health carries that same health.
std::string ListTag(const store::gen::MonitorVersionsDigest& digest);

class KeptListAnswer {
 public:
  // The answer kept for exactly this digest, or null.
  std::shared_ptr<const ListAnswer> Find(const store::gen::MonitorVersionsDigest& digest) const;

  // Keeps answer, built from the versions digest sums up, in place of the
  // one kept.
  void Keep(const store::gen::MonitorVersionsDigest& digest, std::shared_ptr<const ListAnswer> answer);

 private:
  mutable std::mutex mu_;
  // guarded by mu_:
  store::gen::MonitorVersionsDigest digest_;
  std::shared_ptr<const ListAnswer> answer_;
};

}  // namespace ostrel::api::monitors
