/*
 * Holds the route rows as a compile-time array and wraps each handler in a factory function that a
 * row can name. The factories run later, when the router passes in its handler records, so the
 * table itself depends on no start-up state. The router walks the same array to mount routes that
 * registration walks to declare them, so the two cannot list different routes. Rules that tie a
 * row's mount, class, endpoint and checker together are asserted at compile time, so a row that
 * breaks one stops the build.
 */
#include "server/internal/api/route_table.h"

#include <algorithm>

#include "server/internal/api/small_handlers.h"

namespace ostrel::api {

namespace {

// A handler calling method on the record h.*record; null without the record.
template <auto record, auto method>
httpd::Handler Method(const Handlers& h) {
  // The router leaves the auth, monitors, devices and users records null when it has no database.
  // The null handler returned here makes the router abort if it meant to serve the row, so a row
  // using one of those records needs a mount that depends on the database.
  if (!(h.*record)) return nullptr;
  return Bind(h.*record, method);
}

// These aliases fix the record and leave the method open, so Auth<&A::HandleGetMe> is a constant
// function pointer that a constexpr row can hold. A new handler record needs an alias of its own
// before rows can use it.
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
  // The records parameter exists only to fit Endpoint::Factory. The function is a template
  // argument, so this never returns null and such a row can be mounted kAlways.
  return function;
}

httpd::Handler Healthz(const Handlers&) { return HealthzHandler(); }
// The probe may be empty when there is no database. ReadyzHandler still returns a handler then,
// one that answers 503, which is why the row can be kAlways.
httpd::Handler Readyz(const Handlers& h) { return ReadyzHandler(h.readiness); }
// Returns the hub as it is, possibly empty. The row's kWithHub mount keeps the router from asking
// for it in that case, which would otherwise end in an abort.
httpd::Handler Hub(const Handlers& h) { return h.hub; }

// Gives the table one short name for rows that are declared but never mounted; it goes with kNo,
// as asserted below the table.
constexpr Endpoint kNotServed = Endpoint::NotServed();

using enum AuthClass;
using enum Mount;
using A = AuthHandlers;
using D = DeviceActionsHandler;
using U = UsersHandler;
using Mon = MonitorsHandler;

// clang-format off
constexpr RouteRow kRoutes[] = {
    {"GET", "/", kPublic, "", "Basic status view", kAlways, Function<HandleRoot>},
    {"GET", "/public/status.json", kPublic, "", "Public status JSON", kAlways, Function<HandlePublicStatus>},
    {"GET", "/public/badge/{public_id}.svg", kPublic, "", "Public badge SVG", kAlways, Function<HandlePublicBadge>},
    {"GET", "/login", kPublic, "", "Login form page", kNo, kNotServed},
    {"GET", "/setup", kPublic, "", "First-run setup check", kWithDatabase, Auth<&A::HandleSetupGet>},
    {"POST", "/setup", kPublic, "", "First-run setup admin creation", kWithDatabase, Auth<&A::HandleSetupPost>},
    {"GET", "/healthz", kPublic, "", "Liveness check", kAlways, Healthz},
    {"GET", "/readyz", kPublic, "", "Readiness check", kAlways, Readyz},
    {"GET", "/static/*", kPublic, "", "Static assets", kNo, kNotServed},
    {"POST", "/login", kCredential, "", "Web session login", kWithDatabase, Auth<&A::HandleWebLogin>},
    {"POST", "/api/v1/auth/login", kCredential, "", "Native client login", kWithDatabase, Auth<&A::HandleAPILogin>},
    {"POST", "/api/v1/auth/2fa", kCredential, "", "Complete second factor", kWithDatabase, Auth<&A::HandleAPI2FA>},
    {"POST", "/api/v1/auth/refresh", kCredential, "", "Rotate refresh token", kWithDatabase,
     Auth<&A::HandleAPIRefresh>},
    {"GET", "/ws", kPermission, "monitor:read", "Real-time WebSocket stream", kWithHub, Hub, Checked::kByHandler},
    {"POST", "/logout", kPermission, "self:manage", "Session termination", kWithDatabase, Auth<&A::HandleWebLogout>},
    {"GET", "/api/v1/auth/me", kPermission, "self:manage", "Current user profile", kWithDatabase,
     Auth<&A::HandleGetMe>},
    {"GET", "/api/v1/monitors", kPermission, "monitor:read", "List monitors", kRefusedWithoutDatabase,
     Monitors<&Mon::HandleListMonitors>},
    {"POST", "/api/v1/monitors", kPermission, "monitor:write", "Create monitor", kRefusedWithoutDatabase,
     Monitors<&Mon::HandleCreateMonitor>},
    {"GET", "/api/v1/monitors/{id}", kPermission, "monitor:read", "Get monitor", kRefusedWithoutDatabase,
     Monitors<&Mon::HandleGetMonitor>},
    {"PUT", "/api/v1/monitors/{id}", kPermission, "monitor:write", "Update monitor", kNo, kNotServed},
    {"DELETE", "/api/v1/monitors/{id}", kPermission, "monitor:write", "Delete monitor", kRefusedWithoutDatabase,
     Monitors<&Mon::HandleDeleteMonitor>},
    {"POST", "/api/v1/monitors/{id}/check", kPermission, "monitor:read", "Manual monitor check",
     kRefusedWithoutDatabase, Monitors<&Mon::HandleCheckMonitor>},
    {"GET", "/api/v1/monitors/{id}/device-info", kPermission, "monitor:write", "Get device telemetry info",
     kRefusedWithoutDatabase, Devices<&D::HandleGetDeviceInfo>},
    {"POST", "/api/v1/monitors/{id}/actions/reboot", kPermission, "monitor:write", "Reboot network device",
     kRefusedWithoutDatabase, Devices<&D::HandleDeviceReboot>},
    {"GET", "/api/v1/incidents", kPermission, "incident:read", "List incidents", kNo, kNotServed},
    {"POST", "/api/v1/incidents/{id}/ack", kPermission, "incident:ack", "Acknowledge incident", kAlways,
     Function<HandleIncidentAck>},
    {"GET", "/api/v1/users", kPermission, "user:manage", "List users", kRefusedWithoutDatabase,
     Users<&U::HandleListUsers>},
    {"POST", "/api/v1/users", kPermission, "user:manage", "Create user", kRefusedWithoutDatabase,
     Users<&U::HandleCreateUser>},
    {"GET", "/api/v1/users/{id}", kPermission, "user:manage", "Get user", kRefusedWithoutDatabase,
     Users<&U::HandleGetUser>},
    {"PATCH", "/api/v1/users/{id}", kPermission, "user:manage", "Update user", kRefusedWithoutDatabase,
     Users<&U::HandleUpdateUser>},
    {"DELETE", "/api/v1/users/{id}", kPermission, "user:manage", "Delete user", kRefusedWithoutDatabase,
     Users<&U::HandleDeleteUser>},
    {"POST", "/api/v1/users/{id}/reset-password", kPermission, "user:manage", "Reset user password",
     kRefusedWithoutDatabase, Users<&U::HandleResetPassword>},
    {"POST", "/api/v1/users/{id}/reset-2fa", kPermission, "user:manage", "Reset user 2FA", kRefusedWithoutDatabase,
     Users<&U::HandleReset2FA>},
    {"GET", "/api/v1/users/{id}/sessions", kPermission, "user:manage", "List user sessions", kRefusedWithoutDatabase,
     Users<&U::HandleListUserSessions>},
    {"DELETE", "/api/v1/users/{id}/sessions", kPermission, "user:manage", "Revoke user sessions",
     kRefusedWithoutDatabase, Users<&U::HandleRevokeUserSessions>},
    {"GET", "/api/v1/audit", kPermission, "audit:read", "View audit log", kNo, kNotServed},
    {"POST", "/push", kMachine, "", "Push check-in", kAlways, Push<&PushHandler::HandlePush>},
    {"GET", "/push/{token}", kMachine, "", "Push check-in by token", kAlways, Push<&PushHandler::HandlePush>},
    {"POST", "/push/{token}", kMachine, "", "Push check-in by token", kAlways, Push<&PushHandler::HandlePush>},
    {"POST", "/api/v1/ack-links/redeem", kMachine, "", "Redeem acknowledge link", kNo, kNotServed},
    {"GET", "/metrics", kMachine, "", "Prometheus metrics", kNo, kNotServed},
};
// clang-format on
static_assert(std::size(kRoutes) == 41);
// The equality works both ways: a kNo row that names a factory fails, and so does a mounted row
// marked kNotServed. The second case matters most, because Endpoint::Make would call a null
// factory pointer.
static_assert(std::ranges::all_of(kRoutes, [](const RouteRow& r) { return (r.mount == kNo) == !r.endpoint.Served(); }),
              "exactly the rows nothing answers are NotServed");
// The router wraps a handler in a permission check only on kPermission rows, so kByHandler has a
// meaning only there, as on GET /ws. Rows that leave the field out get kByRouter and pass.
static_assert(std::ranges::all_of(kRoutes,
                                  [](const RouteRow& r) {
                                    return r.checked == Checked::kByRouter || r.auth_class == kPermission;
                                  }),
              "only a permission row has callers for its handler to check");
// Without the database the router mounts a 503 answer for these rows and counts on the permission
// check in front of it to refuse callers first. A public row, or one checked by its handler, would
// expose that 503 directly. Rows with another mount pass on the first operand.
static_assert(std::ranges::all_of(kRoutes,
                                  [](const RouteRow& r) {
                                    return r.mount != kRefusedWithoutDatabase ||
                                           (r.auth_class == kPermission && r.checked == Checked::kByRouter);
                                  }),
              "a row refused without the database is refused by the router's permission check");

}  // namespace

// Each enumerator returns inside the switch, so the last return is reached only by a value outside
// the enum. Leaving out a default lets compilers warn when a new class has no case here.
std::string_view Letter(AuthClass c) {
  switch (c) {
    case AuthClass::kPublic: return types::kAuthPublic;
    case AuthClass::kCredential: return types::kAuthCredential;
    case AuthClass::kPermission: return types::kAuthPermission;
    case AuthClass::kMachine: return types::kAuthMachine;
  }
  return "";
}

// The span refers to the static array, so it stays valid for the whole run and can be kept by
// callers.
std::span<const RouteRow> RouteTable() { return kRoutes; }

// Declares kNo rows too, so the registry also lists routes that nothing answers. The router calls
// this only when it has a database, and before it mounts the routes.
void RegisterAllRoutes(auth::RouteRegistry& registry) {
  for (const RouteRow& r : kRoutes) {
    registry.Register(r.method, r.pattern, Letter(r.auth_class), r.permission, r.description);
  }
}

}  // namespace ostrel::api
