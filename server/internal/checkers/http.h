// The "http" and "https" checker: one request (redirects followed under the
// outbound policy), judged by the final status code and optionally by a
// keyword in the body.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/pkg/runtime/json.h"
#include "server/internal/checkers/checker.h"
#include "server/internal/checkers/registry.h"
#include "server/internal/netx/limiter.h"
#include "server/internal/netx/policy.h"

namespace ostrel::checkers {

struct HTTPConfig {
  std::string url;     // required; its scheme picks HTTP or HTTPS
  std::string method;  // empty: GET
  // Read leniently: a number, a text, or a list mixing both all become texts.
  std::vector<std::string> accepted_status_codes;  // empty: 200-299
  std::map<std::string, std::string> headers;      // set under canonical names
  std::string body;
  std::string keyword;
  bool invert_keyword = false;
  std::string basic_auth_user;
  std::string basic_auth_pass;
  std::string bearer_token;   // only when basic_auth_user is empty
  int64_t max_redirects = 0;  // requests in one chain, the first included; 0 or less: 10
};
Error FromJson(const json::Value& v, HTTPConfig& out);
// A bare "http://", "https://", "ws://" or "wss://" string is taken as url.
bool FromBareConfigString(std::string_view text, HTTPConfig& out);

// Empty list: 200-299. Otherwise any trimmed entry that is one decimal code
// equal to code, or two decimal codes joined by "-" around it; entries that
// do not read are skipped.
bool IsStatusAccepted(int code, const std::vector<std::string>& accepted);

// "content-type" -> "Content-Type"; a name with a character that is not
// allowed in a header name stays as it is.
std::string CanonicalHeaderName(std::string_view name);

// Thread-safe; holds only shared, thread-safe parts. Each check builds its
// own client, so nothing else is shared between checks.
class HTTPChecker final : public Checker {
 public:
  static constexpr int64_t kMaxKeywordBytes = 1 << 20;  // the body prefix searched for the keyword

  HTTPChecker(std::shared_ptr<const netx::Policy> policy, std::shared_ptr<netx::HostConcurrencyLimiter> limiter);
  Result Check(const Context& ctx, const Target& target) const override;

 private:
  Result Probe(const Context& ctx, const Target& target) const;

  std::shared_ptr<const netx::Policy> policy_;
  std::shared_ptr<netx::HostConcurrencyLimiter> limiter_;
};

std::shared_ptr<Checker> MakeHTTPChecker(const CheckerDeps& deps);

}  // namespace ostrel::checkers
