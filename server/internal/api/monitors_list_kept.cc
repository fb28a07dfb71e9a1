#include "server/internal/api/monitors_list_kept.h"

namespace ostrel::api::monitors {

std::shared_ptr<const ListAnswer> KeptListAnswer::Find(const std::vector<store::gen::MonitorVersion>& versions) const {
  std::shared_ptr<const Kept> kept;
  {
    std::lock_guard lock(mu_);
    kept = kept_;
  }
  if (kept == nullptr || kept->versions != versions) return nullptr;
  return kept->answer;
}

void KeptListAnswer::Keep(std::vector<store::gen::MonitorVersion> versions, std::shared_ptr<const ListAnswer> answer) {
  auto kept = std::make_shared<const Kept>(Kept{std::move(versions), std::move(answer)});
  std::lock_guard lock(mu_);
  kept_ = std::move(kept);
}

}  // namespace ostrel::api::monitors
