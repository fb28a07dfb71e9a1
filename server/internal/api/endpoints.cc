// Which handler answers each declared route. A route whose handler is not
// written yet maps to null and answers 501 behind the same checks.
//
// To mount one: define the method in its own file and replace its null
// below, e.g.
//   {"GET /api/v1/monitors", [](const Handlers& h) { return Bind(h.monitors, &MonitorsHandler::HandleListMonitors); }},
#include <map>

#include "server/internal/api/handlers.h"

namespace ostrel::api {

namespace {

using Binder = httpd::Handler (*)(const Handlers&);

const std::map<std::string_view, Binder>& Endpoints() {
  static const std::map<std::string_view, Binder> kEndpoints = {
      // Sign-in (with a database only).
      {"GET /setup", [](const Handlers& h) { return Bind(h.auth, &AuthHandlers::HandleSetupGet); }},
      {"POST /setup", [](const Handlers& h) { return Bind(h.auth, &AuthHandlers::HandleSetupPost); }},
      {"POST /login", [](const Handlers& h) { return Bind(h.auth, &AuthHandlers::HandleWebLogin); }},
      {"POST /api/v1/auth/login", [](const Handlers& h) { return Bind(h.auth, &AuthHandlers::HandleAPILogin); }},
      {"POST /api/v1/auth/2fa", [](const Handlers& h) { return Bind(h.auth, &AuthHandlers::HandleAPI2FA); }},
      {"POST /api/v1/auth/refresh", [](const Handlers& h) { return Bind(h.auth, &AuthHandlers::HandleAPIRefresh); }},
      {"POST /logout", [](const Handlers& h) { return Bind(h.auth, &AuthHandlers::HandleWebLogout); }},
      {"GET /api/v1/auth/me", [](const Handlers& h) { return Bind(h.auth, &AuthHandlers::HandleGetMe); }},
      // Monitors.
      {"GET /api/v1/monitors",
       [](const Handlers& h) { return Bind(h.monitors, &MonitorsHandler::HandleListMonitors); }},
      {"POST /api/v1/monitors",
       [](const Handlers& h) { return Bind(h.monitors, &MonitorsHandler::HandleCreateMonitor); }},
      {"GET /api/v1/monitors/{id}",
       [](const Handlers& h) { return Bind(h.monitors, &MonitorsHandler::HandleGetMonitor); }},
      {"DELETE /api/v1/monitors/{id}",
       [](const Handlers& h) { return Bind(h.monitors, &MonitorsHandler::HandleDeleteMonitor); }},
      {"POST /api/v1/monitors/{id}/check",
       [](const Handlers& h) { return Bind(h.monitors, &MonitorsHandler::HandleCheckMonitor); }},
      // Devices.
      {"GET /api/v1/monitors/{id}/device-info",
       [](const Handlers& h) { return Bind(h.devices, &DeviceActionsHandler::HandleGetDeviceInfo); }},
      {"POST /api/v1/monitors/{id}/actions/reboot",
       [](const Handlers& h) { return Bind(h.devices, &DeviceActionsHandler::HandleDeviceReboot); }},
      // Users.
      {"GET /api/v1/users", [](const Handlers& h) { return Bind(h.users, &UsersHandler::HandleListUsers); }},
      {"POST /api/v1/users", [](const Handlers& h) { return Bind(h.users, &UsersHandler::HandleCreateUser); }},
      {"GET /api/v1/users/{id}", [](const Handlers& h) { return Bind(h.users, &UsersHandler::HandleGetUser); }},
      {"PATCH /api/v1/users/{id}", [](const Handlers& h) { return Bind(h.users, &UsersHandler::HandleUpdateUser); }},
      {"DELETE /api/v1/users/{id}", [](const Handlers& h) { return Bind(h.users, &UsersHandler::HandleDeleteUser); }},
      {"POST /api/v1/users/{id}/reset-password",
       [](const Handlers& h) { return Bind(h.users, &UsersHandler::HandleResetPassword); }},
      {"POST /api/v1/users/{id}/reset-2fa",
       [](const Handlers& h) { return Bind(h.users, &UsersHandler::HandleReset2FA); }},
      {"GET /api/v1/users/{id}/sessions",
       [](const Handlers& h) { return Bind(h.users, &UsersHandler::HandleListUserSessions); }},
      {"DELETE /api/v1/users/{id}/sessions",
       [](const Handlers& h) { return Bind(h.users, &UsersHandler::HandleRevokeUserSessions); }},
      // Push check-ins.
      {"POST /push", [](const Handlers& h) { return Bind(h.push, &PushHandler::HandlePush); }},
      {"GET /push/{token}", [](const Handlers& h) { return Bind(h.push, &PushHandler::HandlePush); }},
      {"POST /push/{token}", [](const Handlers& h) { return Bind(h.push, &PushHandler::HandlePush); }},
  };
  return kEndpoints;
}

}  // namespace

std::shared_ptr<DeviceActionsHandler> NewDeviceActionsHandler(store::gen::Queries* queries, auth::Service* service,
                                                              checkers::Registry* registry, const secret::Box* box,
                                                              netx::Policy* policy,
                                                              const std::vector<std::string>& trusted_proxies) {
  auto h = std::make_shared<DeviceActionsHandler>();
  h->queries = queries;
  h->auth_service = service;
  h->registry = registry;
  h->box = box;
  h->policy = policy;
  h->trusted_proxies = auth::TrustedProxies(trusted_proxies);
  return h;
}

httpd::Handler EndpointFor(std::string_view method, std::string_view pattern, const Handlers& h) {
  std::string key = std::string(method) + " " + std::string(pattern);
  auto it = Endpoints().find(key);
  if (it == Endpoints().end() || it->second == nullptr) return nullptr;
  return it->second(h);
}

}  // namespace ostrel::api
