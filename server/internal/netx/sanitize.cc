#include "server/internal/netx/sanitize.h"

#include <re2/re2.h>

#include "core/pkg/runtime/text.h"

namespace ostrel::netx {

namespace {

constexpr size_t kMaxDiagnostic = 512;

const RE2& Ipv4Pattern() {
  static const RE2 re(R"(\b\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\b)");
  return re;
}

// Compressed forms ("::") stay: they rarely come from system errors and the
// pattern would need to know every abbreviation.
const RE2& Ipv6Pattern() {
  static const RE2 re(R"(\b[0-9a-fA-F]{1,4}(:[0-9a-fA-F]{1,4}){7}\b)");
  return re;
}

}  // namespace

std::string SanitizeDiagnostic(std::string_view text) {
  if (text.empty()) return {};
  const std::string valid = ValidUtf8(text);
  std::string out;
  out.reserve(valid.size());
  for (char c : valid) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 32 && c != '\t' && c != '\n' && c != '\r') || u == 127) continue;
    out.push_back(c);
  }
  RE2::GlobalReplace(&out, Ipv4Pattern(), "[ip-redacted]");
  RE2::GlobalReplace(&out, Ipv6Pattern(), "[ip-redacted]");
  return TruncateCodePoints(out, kMaxDiagnostic);
}

}  // namespace ostrel::netx
