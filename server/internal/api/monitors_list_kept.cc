#include "server/internal/api/monitors_list_kept.h"

namespace ostrel::api::monitors {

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
