#include "server/internal/api/monitors_list_kept.h"

#include <fmt/format.h>

namespace ostrel::api::monitors {

std::string ListTag(const store::gen::MonitorVersionsDigest& digest) {
  return fmt::format("W/\"{:016x}-{:x}\"", static_cast<uint64_t>(digest.state_hash),
                     static_cast<uint64_t>(digest.rows));
}

std::shared_ptr<const ListAnswer> KeptListAnswer::Find(const store::gen::MonitorVersionsDigest& digest) const {
  std::lock_guard lock(mu_);
  return answer_ != nullptr && digest_ == digest ? answer_ : nullptr;
}

void KeptListAnswer::Keep(const store::gen::MonitorVersionsDigest& digest, std::shared_ptr<const ListAnswer> answer) {
  std::lock_guard lock(mu_);
  digest_ = digest;
  answer_ = std::move(answer);
}

}  // namespace ostrel::api::monitors
