#include "server/internal/api/route_table.h"

#include <algorithm>

#include "server/internal/api/small_handlers.h"

namespace ostrel::api {

namespace {

// A handler calling method on the record h.*record; null without the record.
template <auto record, auto method>
httpd::Handler Method(const Handlers& h) {
  if (!(h.*record)) return nullptr;
  return Bind(h.*record, method);
}

template <auto method>
constexpr Endpoint::Factory Auth = Method<&Handlers::auth, method>;
template <auto method>
constexpr Endpoint::Factory Monitors = Method<&Handlers::monitors, method>;
template <auto method>
constexpr Endpoint::Factory Devices = Method<&Handlers::devices, method>;
template <auto method>
constexpr Endpoint::Factory Users = Method<&Handlers::users, method>;
template <auto method>
constexpr Endpoint::Factory Push = Method<&Handlers::push, method>;

// A handler that needs no record.
template <httpd::Response (*function)(httpd::Request&)>
httpd::Handler Function(const Handlers&) {
  return function;
}

httpd::Handler Healthz(const Handlers&) { return HealthzHandler(); }
httpd::Handler Readyz(const Handlers& h) { return ReadyzHandler(h.readiness); }
httpd::Handler Hub(const Handlers& h) { return h.hub; }

constexpr Endpoint kNotServed = Endpoint::NotServed();

using M = Mount;
using A = AuthHandlers;
using D = DeviceActionsHandler;
using U = UsersHandler;
using Mon = MonitorsHandler;

// clang-format off
constexpr RouteRow kRoutes[] = {
    {"GET", "/", "A", "", "Basic status view", M::kAlways, Function<HandleRoot>},
    {"GET", "/public/status.json", "A", "", "Public status JSON", M::kAlways, Function<HandlePublicStatus>},
    {"GET", "/public/badge/{public_id}.svg", "A", "", "Public badge SVG", M::kAlways, Function<HandlePublicBadge>},
    {"GET", "/login", "A", "", "Login form page", M::kNo, kNotServed},
    {"GET", "/setup", "A", "", "First-run setup check", M::kWithService, Auth<&A::HandleSetupGet>},
    {"POST", "/setup", "A", "", "First-run setup admin creation", M::kWithService, Auth<&A::HandleSetupPost>},
    {"GET", "/healthz", "A", "", "Liveness check", M::kAlways, Healthz},
    {"GET", "/readyz", "A", "", "Readiness check", M::kAlways, Readyz},
    {"GET", "/static/*", "A", "", "Static assets", M::kNo, kNotServed},
    {"POST", "/login", "C", "", "Web session login", M::kWithService, Auth<&A::HandleWebLogin>},
    {"POST", "/api/v1/auth/login", "C", "", "Native client login", M::kWithService, Auth<&A::HandleAPILogin>},
    {"POST", "/api/v1/auth/2fa", "C", "", "Complete second factor", M::kWithService, Auth<&A::HandleAPI2FA>},
    {"POST", "/api/v1/auth/refresh", "C", "", "Rotate refresh token", M::kWithService, Auth<&A::HandleAPIRefresh>},
    {"GET", "/ws", "P", "monitor:read", "Real-time WebSocket stream", M::kWithHub, Hub},
    {"POST", "/logout", "P", "self:manage", "Session termination", M::kWithService, Auth<&A::HandleWebLogout>},
    {"GET", "/api/v1/auth/me", "P", "self:manage", "Current user profile", M::kWithService, Auth<&A::HandleGetMe>},
    {"GET", "/api/v1/monitors", "P", "monitor:read", "List monitors", M::kAlways,
     Monitors<&Mon::HandleListMonitors>},
    {"POST", "/api/v1/monitors", "P", "monitor:write", "Create monitor", M::kAlways,
     Monitors<&Mon::HandleCreateMonitor>},
    {"GET", "/api/v1/monitors/{id}", "P", "monitor:read", "Get monitor", M::kAlways,
     Monitors<&Mon::HandleGetMonitor>},
    {"PUT", "/api/v1/monitors/{id}", "P", "monitor:write", "Update monitor", M::kNo, kNotServed},
    {"DELETE", "/api/v1/monitors/{id}", "P", "monitor:write", "Delete monitor", M::kAlways,
     Monitors<&Mon::HandleDeleteMonitor>},
    {"POST", "/api/v1/monitors/{id}/check", "P", "monitor:read", "Manual monitor check", M::kAlways,
     Monitors<&Mon::HandleCheckMonitor>},
    {"GET", "/api/v1/monitors/{id}/device-info", "P", "monitor:write", "Get device telemetry info", M::kAlways,
     Devices<&D::HandleGetDeviceInfo>},
    {"POST", "/api/v1/monitors/{id}/actions/reboot", "P", "monitor:write", "Reboot network device", M::kAlways,
     Devices<&D::HandleDeviceReboot>},
    {"GET", "/api/v1/incidents", "P", "incident:read", "List incidents", M::kNo, kNotServed},
    {"POST", "/api/v1/incidents/{id}/ack", "P", "incident:ack", "Acknowledge incident", M::kAlways,
     Function<HandleIncidentAck>},
    {"GET", "/api/v1/users", "P", "user:manage", "List users", M::kAlways, Users<&U::HandleListUsers>},
    {"POST", "/api/v1/users", "P", "user:manage", "Create user", M::kAlways, Users<&U::HandleCreateUser>},
    {"GET", "/api/v1/users/{id}", "P", "user:manage", "Get user", M::kAlways, Users<&U::HandleGetUser>},
    {"PATCH", "/api/v1/users/{id}", "P", "user:manage", "Update user", M::kAlways, Users<&U::HandleUpdateUser>},
    {"DELETE", "/api/v1/users/{id}", "P", "user:manage", "Delete user", M::kAlways, Users<&U::HandleDeleteUser>},
    {"POST", "/api/v1/users/{id}/reset-password", "P", "user:manage", "Reset user password", M::kAlways,
     Users<&U::HandleResetPassword>},
    {"POST", "/api/v1/users/{id}/reset-2fa", "P", "user:manage", "Reset user 2FA", M::kAlways,
     Users<&U::HandleReset2FA>},
    {"GET", "/api/v1/users/{id}/sessions", "P", "user:manage", "List user sessions", M::kAlways,
     Users<&U::HandleListUserSessions>},
    {"DELETE", "/api/v1/users/{id}/sessions", "P", "user:manage", "Revoke user sessions", M::kAlways,
     Users<&U::HandleRevokeUserSessions>},
    {"GET", "/api/v1/audit", "P", "audit:read", "View audit log", M::kNo, kNotServed},
    {"POST", "/push", "M", "", "Push check-in", M::kAlways, Push<&PushHandler::HandlePush>},
    {"GET", "/push/{token}", "M", "", "Push check-in by token", M::kAlways, Push<&PushHandler::HandlePush>},
    {"POST", "/push/{token}", "M", "", "Push check-in by token", M::kAlways, Push<&PushHandler::HandlePush>},
    {"POST", "/api/v1/ack-links/redeem", "M", "", "Redeem acknowledge link", M::kNo, kNotServed},
    {"GET", "/metrics", "M", "", "Prometheus metrics", M::kNo, kNotServed},
};
// clang-format on
static_assert(std::size(kRoutes) == 41);
static_assert(std::ranges::all_of(kRoutes,
                                  [](const RouteRow& r) { return (r.mount == Mount::kNo) == !r.endpoint.Served(); }),
              "exactly the rows nothing answers are NotServed");

}  // namespace

std::span<const RouteRow> RouteTable() { return kRoutes; }

void RegisterAllRoutes(auth::RouteRegistry& registry) {
  for (const RouteRow& r : kRoutes) registry.Register(r.method, r.pattern, r.auth_class, r.permission, r.description);
}

}  // namespace ostrel::api
