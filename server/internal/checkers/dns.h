// The "dns" checker: resolves a name for one record type, through the
// server's resolver or a given one, and optionally looks for an expected
// text among the answers.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/runtime/context.h"
#include "core/pkg/runtime/json.h"
#include "server/internal/checkers/checker.h"
#include "server/internal/checkers/registry.h"
#include "server/internal/netx/policy.h"

namespace ostrel::checkers {

struct DNSConfig {
  std::string hostname;
  std::string resolver;     // host or host:port; empty: the server's resolver
  std::string record_type;  // A (default), AAAA, MX, NS, TXT or CNAME, any case
  std::string expected_value;
};
Error FromJson(const json::Value& v, DNSConfig& out);

// Thread-safe. Takes no limiter slot: a look-up loads the resolver, not the
// target.
class DNSChecker final : public Checker {
 public:
  explicit DNSChecker(std::shared_ptr<const netx::Policy> policy);
  Result Check(const Context& ctx, const Target& target) const override;

 private:
  std::shared_ptr<const netx::Policy> policy_;
};

std::shared_ptr<Checker> MakeDNSChecker(const CheckerDeps& deps);

// The answers for one upper-cased record type, in the resolver's order:
// addresses as text for A and AAAA, "pref host" for MX, host names without
// their final dot for NS, one joined text per TXT record, and for CNAME the
// end of the alias chain (the name itself when it has none). A name that
// exists without records of the type gives an empty list.
//
// resolver empty: the policy's resolver settings (the system's by default).
// Otherwise "host:port" of the only server to ask, over UDP, each of its
// sockets checked against the policy before it connects.
ostrel::Result<std::vector<std::string>> LookupRecords(const Context& ctx, std::string_view hostname,
                                                       std::string_view record_type, std::string_view resolver,
                                                       const netx::Policy& policy);

}  // namespace ostrel::checkers
