// Cleaning of system error texts before they become probe diagnostics.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::netx {

// Drops control characters (below 32 except tab, LF, CR; and 127), turns
// invalid UTF-8 bytes into U+FFFD, replaces dotted IPv4 and full eight-group
// IPv6 literals with "[ip-redacted]", and cuts texts longer than 512 code
// points to their first 509 followed by "...". Thread-safe.
std::string SanitizeDiagnostic(std::string_view text);

}  // namespace ostrel::netx
