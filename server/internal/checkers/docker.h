// The "docker" checker: asks a Docker Engine API endpoint for its container
// list and reports whether the named container is running.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/pkg/runtime/json.h"
#include "server/internal/checkers/checker.h"
#include "server/internal/checkers/registry.h"
#include "server/internal/netx/policy.h"

namespace ostrel::checkers {

struct DockerConfig {
  std::string proxy_url;       // base address of the Engine API, one trailing "/" ignored
  std::string container_name;  // a name, an id or the start of an id
};
Error FromJson(const json::Value& v, DockerConfig& out);

// One entry of the Engine API's container list.
struct DockerContainer {
  std::string id;
  std::vector<std::string> names;  // "/web"
  std::string state;               // "running", "exited", ...
  std::string status;              // "Up 2 hours"
};
Error FromJson(const json::Value& v, DockerContainer& out);

// Thread-safe; every check makes its own HTTP client.
class DockerChecker final : public Checker {
 public:
  // The container list is read up to this size; a longer one is refused
  // rather than held in memory.
  static constexpr int64_t kMaxListBytes = 8 << 20;

  explicit DockerChecker(std::shared_ptr<const netx::Policy> policy);
  Result Check(const Context& ctx, const Target& target) const override;

 private:
  std::shared_ptr<const netx::Policy> policy_;
};

std::shared_ptr<Checker> MakeDockerChecker(const CheckerDeps& deps);

}  // namespace ostrel::checkers
