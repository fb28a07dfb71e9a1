#include "server/internal/api/router.h"

#include <cstdio>
#include <cstdlib>

#include "server/internal/api/json_body.h"
#include "server/internal/api/middleware.h"
#include "server/internal/api/mux.h"
#include "server/internal/api/route_table.h"
#include "server/internal/auth/middleware.h"

namespace ostrel::api {

namespace {

Handlers MakeHandlers(const RouterDeps& d) {
  Handlers h;
  h.push =
      std::make_shared<PushHandler>(PushHandler{d.database ? &d.database->queries : nullptr, d.registry.Push().get()});
  h.readiness = d.readiness;
  h.hub = d.hub;
  if (!d.database) return h;
  const DatabaseParts& db = *d.database;
  h.auth = std::make_shared<AuthHandlers>(AuthHandlers{db.service, db.queries, d.secure_cookies});
  h.monitors = std::make_shared<MonitorsHandler>(MonitorsHandler{db.queries, db.scheduler, d.box});
  h.devices = std::make_shared<DeviceActionsHandler>(db.queries, db.service, d.registry, d.box,
                                                     auth::TrustedProxies(d.trusted_proxies));
  h.users = std::make_shared<UsersHandler>(UsersHandler{db.service, db.queries});
  return h;
}

// Whether row's own handler answers it with what start-up had.
bool Served(const RouteRow& row, const RouterDeps& deps) {
  switch (row.mount) {
    case Mount::kAlways: return true;
    case Mount::kWithDatabase:
    case Mount::kRefusedWithoutDatabase: return deps.database.has_value();
    case Mount::kWithHub: return static_cast<bool>(deps.hub);
    case Mount::kNo: return false;
  }
  return false;
}

// Row's own handler, made from handlers.
httpd::Handler Make(const RouteRow& row, const Handlers& handlers) {
  httpd::Handler h = row.endpoint.Make(handlers);
  if (!h) {
    // A row served with this start-up whose handler could not be made:
    // a wiring fault, not something to answer for.
    std::fprintf(stderr, "route %s %s has no handler\n", std::string(row.method).c_str(),
                 std::string(row.pattern).c_str());
    std::abort();
  }
  return h;
}

// What stands behind the permission check of a route refused without the
// database. Nobody can sign in then, so the check turns every caller away
// first; should that ever change, this is the honest answer.
httpd::Response DatabaseUnavailable(httpd::Request&) { return JSONError(503, "database unavailable"); }

// The mux of every served row, each behind its permission check unless its
// handler checks its callers itself.
std::shared_ptr<Mux> MountRoutes(const RouterDeps& deps) {
  const Handlers handlers = MakeHandlers(deps);
  auto mux = std::make_shared<Mux>();
  for (const RouteRow& row : RouteTable()) {
    httpd::Handler h;
    if (Served(row, deps)) {
      h = Make(row, handlers);
    } else if (row.mount == Mount::kRefusedWithoutDatabase) {
      h = DatabaseUnavailable;
    } else {
      continue;
    }
    if (row.auth_class == AuthClass::kPermission && row.checked == Checked::kByRouter) {
      h = auth::RequirePermission(std::string(row.permission))(h);
    }
    mux->Handle(row.method, row.pattern, std::move(h));
  }
  return mux;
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
  if (deps.database) {
    auth::Service& service = deps.database->service;
    chain.push_back(auth::AuthenticateMiddleware(service));
    chain.push_back(auth::CSRFMiddleware());
    RegisterAllRoutes(service.Registry());
  }
  std::shared_ptr<Mux> mux = MountRoutes(deps);
  return Chain(chain, [mux](httpd::Request& req) { return mux->Serve(req); });
}

}  // namespace ostrel::api
