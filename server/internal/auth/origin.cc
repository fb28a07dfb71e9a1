/*
 * Narrows a URL to its host by cutting off the scheme, then whatever follows the authority, then
 * userinfo, and last the port.
 */
#include "server/internal/auth/origin.h"

namespace ostrel::auth {

namespace {

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// No browser sends a host with blanks or backslashes, and parsers disagree
// on where such a host ends.
bool IsAuthorityChar(char c) { return static_cast<unsigned char>(c) > ' ' && c != '\\'; }

}  // namespace

std::optional<OriginHost> ParseOriginHost(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  for (char c : url.substr(0, scheme_end))
    if (!IsSchemeChar(c)) return std::nullopt;
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  for (char c : authority)
    if (!IsAuthorityChar(c)) return std::nullopt;
  std::string_view hostname;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:8080" the bracket closes at index 4, so three characters from index 1 give "::1".
    hostname = authority.substr(1, close - 1);
  } else {
    // The name ends at the first colon, or at the end without one; ":8080" leaves it empty and is
    // refused below.
    hostname = authority.substr(0, authority.find(':'));
  }
  if (hostname.empty()) return std::nullopt;
  return OriginHost{std::string(authority), std::string(hostname)};
}

}  // namespace ostrel::auth
