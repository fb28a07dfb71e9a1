// The one reading of an "Origin" or "Referer" value that the cross-site
// checks share (the CSRF check and the WebSocket route).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::auth {

struct OriginHost {
  std::string authority;  // "host[:port]" as written, userinfo dropped
  std::string hostname;   // without port; an IPv6 literal without brackets
};

// The host of an absolute URL "scheme://[userinfo@]host[:port][/?#...]".
// Refused (nullopt): no scheme or one with characters outside
// [A-Za-z0-9+.-], an empty host, an unclosed IPv6 bracket, or blanks,
// control characters or '\' in the authority.
std::optional<OriginHost> ParseOriginHost(std::string_view url);

}  // namespace ostrel::auth
