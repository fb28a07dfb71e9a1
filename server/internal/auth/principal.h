// Who is calling: the authenticated caller of a request and the one
// role-to-permission table of the system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/types/names.h"
#include "server/internal/httpd/message.h"

namespace ostrel::auth {

inline constexpr char kMethodSession[] = "session";
inline constexpr char kMethodToken[] = "token";
inline constexpr char kMethodAPIKey[] = "api_key";

struct Principal {
  int64_t user_id = 0;
  std::string username;
  std::string display_name;
  types::UserRole role;
  std::string auth_method;          // "session", "token" or "api_key"
  std::string session_id;           // session: SHA-256 of the cookie value (32 bytes)
  std::string csrf_secret;          // session: the session's 32-byte CSRF secret
  std::vector<std::string> scopes;  // api_key: the key's scopes

  // The role table decides; an API key with scopes holds only those of its
  // scopes that its owner's role also holds, so a key never outranks its owner.
  bool HasPermission(std::string_view permission) const;
};

// Whether role grants permission: "admin" every permission, "user" the six
// everyday ones, any other role none.
bool RoleHasPermission(std::string_view role, std::string_view permission);

// No principal holds no permission.
bool HasPermission(const Principal* p, std::string_view permission);

// The principal travels with its request.
void WithPrincipal(httpd::Request& req, Principal p);
// The request's principal, or null.
const Principal* PrincipalFromRequest(const httpd::Request& req);

}  // namespace ostrel::auth
