// The "tls" checker: a bare TLS handshake, judged by the validity window of
// the certificate the server presents.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/pkg/runtime/json.h"
#include "server/internal/checkers/checker.h"
#include "server/internal/checkers/registry.h"
#include "server/internal/netx/limiter.h"
#include "server/internal/netx/policy.h"

namespace ostrel::checkers {

struct TLSConfig {
  std::string hostname;        // also the server name sent in the handshake; IPv6 in brackets
  int64_t port = 0;            // 0 or less: 443
  int64_t min_valid_days = 0;  // 0 or less: 7
};
Error FromJson(const json::Value& v, TLSConfig& out);

// Thread-safe; holds only shared, thread-safe parts. Trust anchors are the
// system's (SSL_CERT_FILE and SSL_CERT_DIR apply); with verification on the
// certificate must also name the host: its DNS names for a host name, its IP
// addresses for an address literal.
class TLSChecker final : public Checker {
 public:
  static constexpr int64_t kDefaultPort = 443;
  static constexpr int64_t kDefaultMinValidDays = 7;

  TLSChecker(std::shared_ptr<const netx::Policy> policy, std::shared_ptr<netx::HostConcurrencyLimiter> limiter);
  Result Check(const Context& ctx, const Target& target) const override;

 private:
  Result Probe(const Context& ctx, const Target& target) const;

  std::shared_ptr<const netx::Policy> policy_;
  std::shared_ptr<netx::HostConcurrencyLimiter> limiter_;
};

std::shared_ptr<Checker> MakeTLSChecker(const CheckerDeps& deps);

}  // namespace ostrel::checkers
