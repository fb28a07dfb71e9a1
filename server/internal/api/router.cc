#include "server/internal/api/router.h"

#include <cstdio>
#include <cstdlib>

#include "core/pkg/runtime/required.h"
#include "server/internal/api/middleware.h"
#include "server/internal/api/mux.h"
#include "server/internal/api/route_table.h"
#include "server/internal/auth/middleware.h"

namespace ostrel::api {

namespace {

Handlers MakeHandlers(const RouterDeps& d) {
  Handlers h;
  if (d.service != nullptr && d.queries != nullptr) {
    h.auth = std::make_shared<AuthHandlers>(AuthHandlers{d.service, d.queries, d.secure_cookies});
  }
  h.push = std::make_shared<PushHandler>(PushHandler{d.queries, d.push_checker});
  h.monitors = std::make_shared<MonitorsHandler>(MonitorsHandler{d.queries, d.scheduler, &d.box});
  h.devices = std::make_shared<DeviceActionsHandler>();
  h.devices->queries = d.queries;
  h.devices->auth_service = d.service;
  h.devices->registry = &d.registry;
  h.devices->box = &d.box;
  h.devices->policy = d.policy;
  h.devices->trusted_proxies = auth::TrustedProxies(d.trusted_proxies);
  h.users = std::make_shared<UsersHandler>(UsersHandler{d.service, d.queries});
  h.readiness = d.readiness;
  h.hub = d.hub;
  return h;
}

// Whether row is served with what start-up had.
bool Mounted(const RouteRow& row, const RouterDeps& deps) {
  switch (row.mount) {
    case Mount::kAlways: return true;
    case Mount::kWithService: return deps.service != nullptr && deps.queries != nullptr;
    case Mount::kWithHub: return static_cast<bool>(deps.hub);
    case Mount::kNo: return false;
  }
  return false;
}

// The mux of every served row, each behind its permission check (the hub
// checks its callers itself).
std::shared_ptr<Mux> MountRoutes(const RouterDeps& deps) {
  Handlers handlers = MakeHandlers(deps);
  auto mux = std::make_shared<Mux>();
  for (const RouteRow& row : RouteTable()) {
    if (!Mounted(row, deps)) continue;
    httpd::Handler h = row.endpoint.Make(handlers);
    if (!h) {
      // A row served with this start-up whose handler could not be made:
      // a wiring fault, not something to answer for.
      std::fprintf(stderr, "route %s %s has no handler\n", std::string(row.method).c_str(),
                   std::string(row.pattern).c_str());
      std::abort();
    }
    if (row.auth_class == types::kAuthPermission && row.mount != Mount::kWithHub) {
      h = auth::RequirePermission(std::string(row.permission))(h);
    }
    mux->Handle(row.method, row.pattern, std::move(h));
  }
  return mux;
}

}  // namespace

RouterDeps::RouterDeps(const secret::Box& box, std::shared_ptr<const netx::Policy> policy, checkers::Registry& registry)
    : box(box), policy(Required(std::move(policy), "outbound policy")), registry(registry) {}

bool IsHealthProbe(const httpd::Request& req) {
  return (req.method == "GET" || req.method == "HEAD") && (req.path == "/healthz" || req.path == "/readyz");
}

httpd::Handler NewRouter(const RouterDeps& deps) {
  std::vector<httpd::Middleware> chain = {
      Recoverer(deps.logger),    RequestIDMiddleware(),      SecurityHeaders(),
      AccessLogger(deps.logger), MaxBodySize(kMaxBodyBytes),
  };
  if (deps.service != nullptr) {
    chain.push_back(auth::AuthenticateMiddleware(*deps.service));
    chain.push_back(auth::CSRFMiddleware());
    RegisterAllRoutes(deps.service->Registry());
  }
  std::shared_ptr<Mux> mux = MountRoutes(deps);
  return Chain(chain, [mux](httpd::Request& req) { return mux->Serve(req); });
}

}  // namespace ostrel::api
