#include "server/internal/api/route_table.h"

namespace ostrel::api {

namespace {

using M = Mount;

constexpr RouteRow kRoutes[] = {
    {"GET", "/", "A", "", "Basic status view", M::kAlways},
    {"GET", "/public/status.json", "A", "", "Public status JSON", M::kAlways},
    {"GET", "/public/badge/{public_id}.svg", "A", "", "Public badge SVG", M::kAlways},
    {"GET", "/login", "A", "", "Login form page", M::kNo},
    {"GET", "/setup", "A", "", "First-run setup check", M::kWithService},
    {"POST", "/setup", "A", "", "First-run setup admin creation", M::kWithService},
    {"GET", "/healthz", "A", "", "Liveness check", M::kAlways},
    {"GET", "/readyz", "A", "", "Readiness check", M::kAlways},
    {"GET", "/static/*", "A", "", "Static assets", M::kNo},
    {"POST", "/login", "C", "", "Web session login", M::kWithService},
    {"POST", "/api/v1/auth/login", "C", "", "Native client login", M::kWithService},
    {"POST", "/api/v1/auth/2fa", "C", "", "Complete second factor", M::kWithService},
    {"POST", "/api/v1/auth/refresh", "C", "", "Rotate refresh token", M::kWithService},
    {"GET", "/ws", "P", "monitor:read", "Real-time WebSocket stream", M::kWithHub},
    {"POST", "/logout", "P", "self:manage", "Session termination", M::kWithService},
    {"GET", "/api/v1/auth/me", "P", "self:manage", "Current user profile", M::kWithService},
    {"GET", "/api/v1/monitors", "P", "monitor:read", "List monitors", M::kAlways},
    {"POST", "/api/v1/monitors", "P", "monitor:write", "Create monitor", M::kAlways},
    {"GET", "/api/v1/monitors/{id}", "P", "monitor:read", "Get monitor", M::kAlways},
    {"PUT", "/api/v1/monitors/{id}", "P", "monitor:write", "Update monitor", M::kNo},
    {"DELETE", "/api/v1/monitors/{id}", "P", "monitor:write", "Delete monitor", M::kAlways},
    {"POST", "/api/v1/monitors/{id}/check", "P", "monitor:read", "Manual monitor check", M::kAlways},
    {"GET", "/api/v1/monitors/{id}/device-info", "P", "monitor:write", "Get device telemetry info", M::kAlways},
    {"POST", "/api/v1/monitors/{id}/actions/reboot", "P", "monitor:write", "Reboot network device", M::kAlways},
    {"GET", "/api/v1/incidents", "P", "incident:read", "List incidents", M::kNo},
    {"POST", "/api/v1/incidents/{id}/ack", "P", "incident:ack", "Acknowledge incident", M::kAlways},
    {"GET", "/api/v1/users", "P", "user:manage", "List users", M::kAlways},
    {"POST", "/api/v1/users", "P", "user:manage", "Create user", M::kAlways},
    {"GET", "/api/v1/users/{id}", "P", "user:manage", "Get user", M::kAlways},
    {"PATCH", "/api/v1/users/{id}", "P", "user:manage", "Update user", M::kAlways},
    {"DELETE", "/api/v1/users/{id}", "P", "user:manage", "Delete user", M::kAlways},
    {"POST", "/api/v1/users/{id}/reset-password", "P", "user:manage", "Reset user password", M::kAlways},
    {"POST", "/api/v1/users/{id}/reset-2fa", "P", "user:manage", "Reset user 2FA", M::kAlways},
    {"GET", "/api/v1/users/{id}/sessions", "P", "user:manage", "List user sessions", M::kAlways},
    {"DELETE", "/api/v1/users/{id}/sessions", "P", "user:manage", "Revoke user sessions", M::kAlways},
    {"GET", "/api/v1/audit", "P", "audit:read", "View audit log", M::kNo},
    {"POST", "/push", "M", "", "Push check-in", M::kAlways},
    {"GET", "/push/{token}", "M", "", "Push check-in by token", M::kAlways},
    {"POST", "/push/{token}", "M", "", "Push check-in by token", M::kAlways},
    {"POST", "/api/v1/ack-links/redeem", "M", "", "Redeem acknowledge link", M::kNo},
    {"GET", "/metrics", "M", "", "Prometheus metrics", M::kNo},
};
static_assert(std::size(kRoutes) == 41);

}  // namespace

std::span<const RouteRow> RouteTable() { return kRoutes; }

void RegisterAllRoutes(auth::RouteRegistry* registry) {
  if (registry == nullptr) return;
  for (const RouteRow& r : kRoutes) registry->Register(r.method, r.pattern, r.auth_class, r.permission, r.description);
}

}  // namespace ostrel::api
