// The handler records the router creates. Each endpoint is a method of its
// record, defined in a file of its own ("monitors_list.cc" for
// MonitorsHandler::HandleListMonitors) and named by its route's row in
// route_table.cc. Records borrow what they use: start-up owns it and it
// outlives the router. The records over the database are made only when
// there is one, so none of them has a "no database" case.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/internal/api/monitors_list_cache.h"
#include "server/internal/api/monitors_list_kept.h"
#include "server/internal/api/small_handlers.h"
#include "server/internal/auth/client_address.h"
#include "server/internal/auth/service.h"
#include "server/internal/checkers/push.h"
#include "server/internal/checkers/registry.h"
#include "server/internal/httpd/message.h"
#include "server/internal/secret/box.h"
#include "server/internal/store/gen/queries.h"

namespace ostrel::scheduler {
class Scheduler;
}

namespace ostrel::api {

// Sign-in: setup, web and API sign-in, second factor, refresh, sign-out, me.
// Failures are plain-text answers carrying {"error": message}.
struct AuthHandlers {
  auth::Service& auth_service;
  store::gen::Queries& queries;
  bool is_secure = true;  // session cookies marked Secure

  httpd::Response HandleSetupGet(httpd::Request& req);    // GET /setup
  httpd::Response HandleSetupPost(httpd::Request& req);   // POST /setup
  httpd::Response HandleWebLogin(httpd::Request& req);    // POST /login
  httpd::Response HandleWebLogout(httpd::Request& req);   // POST /logout
  httpd::Response HandleAPILogin(httpd::Request& req);    // POST /api/v1/auth/login
  httpd::Response HandleAPI2FA(httpd::Request& req);      // POST /api/v1/auth/2fa
  httpd::Response HandleAPIRefresh(httpd::Request& req);  // POST /api/v1/auth/refresh
  httpd::Response HandleGetMe(httpd::Request& req);       // GET /api/v1/auth/me
};

// Push check-ins. Served with or without a database: without one (or
// without the push checker) a check-in is refused with 503.
struct PushHandler {
  store::gen::Queries* queries = nullptr;
  checkers::PushChecker* push_checker = nullptr;

  httpd::Response HandlePush(httpd::Request& req);  // POST /push, GET and POST /push/{token}
};

// Monitors and manual checks.
struct MonitorsHandler {
  store::gen::Queries& queries;
  scheduler::Scheduler& scheduler;
  const secret::Box& box;  // seals device credentials at create
  std::shared_ptr<monitors::ListCache> list_cache = std::make_shared<monitors::ListCache>();
  std::shared_ptr<monitors::KeptListAnswer> kept_list = std::make_shared<monitors::KeptListAnswer>();

  httpd::Response HandleListMonitors(httpd::Request& req);   // GET /api/v1/monitors
  httpd::Response HandleGetMonitor(httpd::Request& req);     // GET /api/v1/monitors/{id}
  httpd::Response HandleCreateMonitor(httpd::Request& req);  // POST /api/v1/monitors
  httpd::Response HandleDeleteMonitor(httpd::Request& req);  // DELETE /api/v1/monitors/{id}
  httpd::Response HandleCheckMonitor(httpd::Request& req);   // POST /api/v1/monitors/{id}/check
};

// Device telemetry and reboot. Reboots of one monitor are at most one per
// kRebootCooldown; the cool-downs live in memory only.
struct DeviceActionsHandler {
  static constexpr std::chrono::seconds kRebootCooldown{300};

  DeviceActionsHandler(store::gen::Queries& queries, auth::Service& auth_service, checkers::Registry& registry,
                       const secret::Box& box, auth::TrustedProxies trusted_proxies)
      : queries(queries),
        auth_service(auth_service),
        registry(registry),
        box(box),
        trusted_proxies(std::move(trusted_proxies)) {}

  store::gen::Queries& queries;
  auth::Service& auth_service;  // records reboots in the audit chain
  // The device checkers, and the outbound policy that reboots go out under.
  checkers::Registry& registry;
  const secret::Box& box;  // opens the monitors' credential envelopes
  const auth::TrustedProxies trusted_proxies;

  httpd::Response HandleGetDeviceInfo(httpd::Request& req);  // GET /api/v1/monitors/{id}/device-info
  httpd::Response HandleDeviceReboot(httpd::Request& req);   // POST /api/v1/monitors/{id}/actions/reboot

  // The monitor's opened secret envelope ("" when it has none), or why it
  // cannot be opened.
  ostrel::Result<std::string> DecryptSecrets(int64_t monitor_id, const std::optional<std::string>& stored) const;

  // Takes the monitor's reboot slot, so that overlapping requests cannot
  // both reach the device: nullopt when taken (held until ReleaseReboot or
  // FinishReboot), else the whole seconds left of the cool-down of the last
  // successful or still running reboot.
  std::optional<int64_t> ReserveReboot(int64_t monitor_id);
  void ReleaseReboot(int64_t monitor_id);  // the attempt failed: a new one may start at once
  void FinishReboot(int64_t monitor_id);   // the attempt succeeded: the cool-down runs from now

  std::mutex cooldown_mu;
  // guarded by cooldown_mu: per monitor, when its last successful (or the
  // running) reboot started, and the entry to go back to should it fail.
  struct CooldownEntry {
    std::chrono::steady_clock::time_point at;
    bool running = false;
    std::optional<std::chrono::steady_clock::time_point> previous;
  };
  std::unordered_map<int64_t, CooldownEntry> reboot_cooldowns;
};

// User administration. Every change is recorded in the audit chain.
struct UsersHandler {
  auth::Service& auth_service;
  store::gen::Queries& queries;

  httpd::Response HandleListUsers(httpd::Request& req);           // GET /api/v1/users
  httpd::Response HandleCreateUser(httpd::Request& req);          // POST /api/v1/users
  httpd::Response HandleGetUser(httpd::Request& req);             // GET /api/v1/users/{id}
  httpd::Response HandleUpdateUser(httpd::Request& req);          // PATCH /api/v1/users/{id}
  httpd::Response HandleDeleteUser(httpd::Request& req);          // DELETE /api/v1/users/{id}
  httpd::Response HandleResetPassword(httpd::Request& req);       // POST /api/v1/users/{id}/reset-password
  httpd::Response HandleReset2FA(httpd::Request& req);            // POST /api/v1/users/{id}/reset-2fa
  httpd::Response HandleListUserSessions(httpd::Request& req);    // GET /api/v1/users/{id}/sessions
  httpd::Response HandleRevokeUserSessions(httpd::Request& req);  // DELETE /api/v1/users/{id}/sessions
};

// What the route table's endpoints are made from.
struct Handlers {
  std::shared_ptr<PushHandler> push;
  Pinger readiness;    // absent without a database
  httpd::Handler hub;  // absent without the event hub
  // Null without a database; only the routes mounted with it use them.
  std::shared_ptr<AuthHandlers> auth;
  std::shared_ptr<MonitorsHandler> monitors;
  std::shared_ptr<DeviceActionsHandler> devices;
  std::shared_ptr<UsersHandler> users;
};

// A handler calling method on record (kept alive by the handler).
template <typename R>
httpd::Handler Bind(std::shared_ptr<R> record, httpd::Response (R::*method)(httpd::Request&)) {
  return [record = std::move(record), method](httpd::Request& req) { return ((*record).*method)(req); };
}

}  // namespace ostrel::api
