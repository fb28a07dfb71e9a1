// Addresses as the API client and the updater read them: a lenient parser
// and standard reference resolution (RFC 3986, section 5.2).
//
// Components are kept in their escaped form as written, except the scheme,
// which is lower-cased. String() escapes bytes that may not appear raw (a
// blank in a path becomes %20). Plain values; thread-compatible.
#pragma once

#include <string>
#include <string_view>

#include "core/pkg/runtime/error.h"

namespace ostrel::sdk {

struct Url {
  std::string scheme;  // lower case; empty for a relative reference
  std::string opaque;  // "mailto:x" keeps "x" here (no authority, no "/")
  std::string user_info;
  bool has_user_info = false;
  std::string host;            // "name", "name:port", "[v6]:port"
  bool has_authority = false;  // "//" was written (possibly with an empty host)
  std::string path;
  std::string raw_query;
  bool force_query = false;  // a "?" with nothing after it
  std::string fragment;
  bool has_fragment = false;

  // The host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port as written after the host, or empty.
  std::string Port() const;
  // The path plus "?query" when there is one; "/" for an empty path.
  std::string RequestUri() const;
  std::string String() const;
};

// Parses an absolute address or a relative reference. Fails on control
// characters, bad percent escapes, a bad port, a missing scheme before ":"
// and a colon in the first segment of a relative path. Error texts read
// `parse "<text>": <reason>`.
Result<Url> ParseUrl(std::string_view text);

// Resolves ref against base (a relative path replaces base's last segment,
// an absolute path replaces the whole path; dot segments are removed).
Url ResolveReference(const Url& base, const Url& ref);

}  // namespace ostrel::sdk
