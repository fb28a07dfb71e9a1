/*
 * Decides what a caller may do: the role is checked against a fixed permission table, an API key's
 * scopes can only narrow that answer, and the caller's record rides on the request as a typed
 * value.
 */
#include "server/internal/auth/principal.h"

#include <algorithm>

namespace ostrel::auth {

bool RoleHasPermission(std::string_view role, std::string_view permission) {
  if (role == types::kRoleAdmin) return true;
  if (role == types::kRoleUser) {
    static constexpr std::string_view kUser[] = {
        types::kPermMonitorRead,     types::kPermIncidentRead,   types::kPermIncidentAck,
        types::kPermMaintenanceRead, types::kPermStatusPageRead, types::kPermSelfManage,
    };
    return std::find(std::begin(kUser), std::end(kUser), permission) != std::end(kUser);
  }
  return false;
}

bool Principal::HasPermission(std::string_view permission) const {
  // A key without scopes falls through to its owner's role alone. Scopes on a session or token
  // principal are not consulted.
  if (auth_method == kMethodAPIKey && !scopes.empty()) {
    bool scoped = std::find(scopes.begin(), scopes.end(), permission) != scopes.end();
    return scoped && RoleHasPermission(role, permission);
  }
  return RoleHasPermission(role, permission);
}

bool HasPermission(const Principal* p, std::string_view permission) {
  return p != nullptr && p->HasPermission(permission);
}

void WithPrincipal(httpd::Request& req, Principal p) { req.SetValue<Principal>(std::move(p)); }

const Principal* PrincipalFromRequest(const httpd::Request& req) { return req.Value<Principal>(); }

}  // namespace ostrel::auth
