// Which handler answers each declared route. A route whose handler is not
// written yet maps to null and answers 501 behind the same checks.
//
// To mount one: define the method in its own file and replace its null
// below, e.g.
//   {"GET /api/v1/monitors", Method<&Handlers::monitors, &MonitorsHandler::HandleListMonitors>},
#include <map>

#include "server/internal/api/handlers.h"

namespace ostrel::api {

namespace {

using Binder = httpd::Handler (*)(const Handlers&);

// The binder of method on the record h.*record.
template <auto record, auto method>
httpd::Handler Method(const Handlers& h) {
  // Bind receives its own copy of the shared pointer, so the handler stays valid after h is gone.
  // The record is dereferenced only when a request arrives, so a null one is not noticed here;
  // bind a route only when its record exists. A method that belongs to another record type does
  // not compile.
  return Bind(h.*record, method);
}

// Keys are the method, one space and the declared pattern, compared byte by byte. "{id}" is plain
// text here, not a wildcard: "GET /api/v1/monitors/7" finds nothing. The views point at string
// literals, so they stay valid for the whole run. Keys must be unique, because the map keeps a
// single row for each and drops a duplicate silently.
const std::map<std::string_view, Binder>& Endpoints() {
  // Built once, on the first call, and never changed after that, so concurrent lookups need no
  // lock.
  static const std::map<std::string_view, Binder> kEndpoints = {
      // Sign-in (with a database only).
      {"GET /setup", Method<&Handlers::auth, &AuthHandlers::HandleSetupGet>},
      {"POST /setup", Method<&Handlers::auth, &AuthHandlers::HandleSetupPost>},
      {"POST /login", Method<&Handlers::auth, &AuthHandlers::HandleWebLogin>},
      {"POST /api/v1/auth/login", Method<&Handlers::auth, &AuthHandlers::HandleAPILogin>},
      {"POST /api/v1/auth/2fa", Method<&Handlers::auth, &AuthHandlers::HandleAPI2FA>},
      {"POST /api/v1/auth/refresh", Method<&Handlers::auth, &AuthHandlers::HandleAPIRefresh>},
      {"POST /logout", Method<&Handlers::auth, &AuthHandlers::HandleWebLogout>},
      {"GET /api/v1/auth/me", Method<&Handlers::auth, &AuthHandlers::HandleGetMe>},
      // Monitors.
      {"GET /api/v1/monitors", Method<&Handlers::monitors, &MonitorsHandler::HandleListMonitors>},
      {"POST /api/v1/monitors", Method<&Handlers::monitors, &MonitorsHandler::HandleCreateMonitor>},
      {"GET /api/v1/monitors/{id}", Method<&Handlers::monitors, &MonitorsHandler::HandleGetMonitor>},
      {"DELETE /api/v1/monitors/{id}", Method<&Handlers::monitors, &MonitorsHandler::HandleDeleteMonitor>},
      {"POST /api/v1/monitors/{id}/check", Method<&Handlers::monitors, &MonitorsHandler::HandleCheckMonitor>},
      // Devices.
      {"GET /api/v1/monitors/{id}/device-info", Method<&Handlers::devices, &DeviceActionsHandler::HandleGetDeviceInfo>},
      {"POST /api/v1/monitors/{id}/actions/reboot",
       Method<&Handlers::devices, &DeviceActionsHandler::HandleDeviceReboot>},
      // Users.
      {"GET /api/v1/users", Method<&Handlers::users, &UsersHandler::HandleListUsers>},
      {"POST /api/v1/users", Method<&Handlers::users, &UsersHandler::HandleCreateUser>},
      {"GET /api/v1/users/{id}", Method<&Handlers::users, &UsersHandler::HandleGetUser>},
      {"PATCH /api/v1/users/{id}", Method<&Handlers::users, &UsersHandler::HandleUpdateUser>},
      {"DELETE /api/v1/users/{id}", Method<&Handlers::users, &UsersHandler::HandleDeleteUser>},
      {"POST /api/v1/users/{id}/reset-password", Method<&Handlers::users, &UsersHandler::HandleResetPassword>},
      {"POST /api/v1/users/{id}/reset-2fa", Method<&Handlers::users, &UsersHandler::HandleReset2FA>},
      {"GET /api/v1/users/{id}/sessions", Method<&Handlers::users, &UsersHandler::HandleListUserSessions>},
      {"DELETE /api/v1/users/{id}/sessions", Method<&Handlers::users, &UsersHandler::HandleRevokeUserSessions>},
      // Push check-ins.
      {"POST /push", Method<&Handlers::push, &PushHandler::HandlePush>},
      {"GET /push/{token}", Method<&Handlers::push, &PushHandler::HandlePush>},
      {"POST /push/{token}", Method<&Handlers::push, &PushHandler::HandlePush>},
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

// Looks a route up by its declared pattern and builds its handler from h. Each call runs the
// binder again, so the result shares ownership of the record that h holds at that moment.
httpd::Handler EndpointFor(std::string_view method, std::string_view pattern, const Handlers& h) {
  // "POST" and "/push/{token}" become "POST /push/{token}"; a different spacing or letter case
  // would miss the row.
  std::string key = std::string(method) + " " + std::string(pattern);
  auto it = Endpoints().find(key);
  // A route with no row and a row set to null give the same empty handler, so the caller cannot
  // tell them apart. The end check must come first, as the end iterator has no value to read.
  if (it == Endpoints().end() || it->second == nullptr) return nullptr;
  return it->second(h);
}

}  // namespace ostrel::api
