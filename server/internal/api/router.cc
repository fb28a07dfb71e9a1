#include "server/internal/api/router.h"

#include "server/internal/api/json_body.h"
#include "server/internal/api/middleware.h"
#include "server/internal/api/mux.h"
#include "server/internal/api/route_table.h"
#include "server/internal/auth/middleware.h"

namespace ostrel::api {

namespace {

httpd::Response NotImplemented(httpd::Request&) { return JSONError(501, "not implemented"); }

// The handler of a row that the router itself answers, or null.
httpd::Handler OwnHandler(const RouteRow& row, const RouterDeps& deps) {
  std::string key = std::string(row.method) + " " + std::string(row.pattern);
  if (key == "GET /healthz") return HealthzHandler();
  if (key == "GET /readyz") return ReadyzHandler(deps.readiness);
  if (key == "GET /") return HandleRoot;
  if (key == "GET /public/status.json") return HandlePublicStatus;
  if (key == "GET /public/badge/{public_id}.svg") return HandlePublicBadge;
  if (key == "POST /api/v1/incidents/{id}/ack") return HandleIncidentAck;
  return nullptr;
}

Handlers MakeHandlers(const RouterDeps& d) {
  Handlers h;
  if (d.service != nullptr && d.queries != nullptr) {
    h.auth = std::make_shared<AuthHandlers>(AuthHandlers{d.service, d.queries, d.secure_cookies});
  }
  h.push = std::make_shared<PushHandler>(PushHandler{d.queries, d.push_checker});
  h.monitors = std::make_shared<MonitorsHandler>(MonitorsHandler{d.queries, d.scheduler, d.box.get()});
  h.devices = NewDeviceActionsHandler(d.queries, d.service, d.registry, d.box.get(), d.policy, d.trusted_proxies);
  h.users = std::make_shared<UsersHandler>(UsersHandler{d.service, d.queries});
  return h;
}

}  // namespace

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
    RegisterAllRoutes(&deps.service->Registry());
  }

  bool with_service = deps.service != nullptr && deps.queries != nullptr;
  Handlers handlers = MakeHandlers(deps);
  auto mux = std::make_shared<Mux>();
  for (const RouteRow& row : RouteTable()) {
    httpd::Handler h;
    switch (row.mount) {
      case Mount::kNo: continue;
      case Mount::kWithHub:
        // The hub checks its callers itself.
        if (deps.hub) mux->Handle(row.method, row.pattern, deps.hub);
        continue;
      case Mount::kWithService:
        if (!with_service) continue;
        break;
      case Mount::kAlways: break;
    }
    h = OwnHandler(row, deps);
    if (!h) h = EndpointFor(row.method, row.pattern, handlers);
    if (!h) h = NotImplemented;
    if (row.auth_class == types::kAuthPermission) h = auth::RequirePermission(std::string(row.permission))(h);
    mux->Handle(row.method, row.pattern, std::move(h));
  }
  return Chain(chain, [mux](httpd::Request& req) { return mux->Serve(req); });
}

}  // namespace ostrel::api
