/*
 * Builds the handler that answers the health and readiness paths. The path is matched before the
 * method, so a POST to /healthz gets 405 while a POST to an unknown path gets 404. Only /readyz
 * consults the probe, so /healthz stays 200 while the database is down.
 */
#include "server/cmd/ostrel-server/router.h"

#include <chrono>

namespace ostrel::servercmd {

namespace {

httpd::Response Json(int status, std::string_view body) {
  httpd::Response r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json; charset=utf-8");
  r.body = std::string(body) + "\n";
  return r;
}

httpd::Response Readiness(const Context& ctx, const Pinger* probe) {
  if (!probe) return Json(503, R"({"status":"unavailable"})");
  // A failing probe is only reported: the answer says all there is to say.
  if (probe->Ping(ctx.WithTimeout(std::chrono::seconds(3)))) return Json(503, R"({"status":"unavailable"})");
  return Json(200, R"({"status":"ready"})");
}

}  // namespace

httpd::Handler NewRouter(RouterDeps deps) {
  // Copies of the returned lambda share this one const record, which lives until the last copy
  // goes.
  auto d = std::make_shared<const RouterDeps>(std::move(deps));
  return [d](httpd::Request& req) -> httpd::Response {
    if (req.path == "/healthz" || req.path == "/readyz") {
      if (req.method != "GET" && req.method != "HEAD") {
        httpd::Response r = httpd::Response::Text(405, "Method Not Allowed");
        r.headers.Set("Allow", "GET, HEAD");
        return r;
      }
      if (req.path == "/healthz") return Json(200, R"({"status":"ok"})");
      return Readiness(req.ctx, d->readiness.get());
    }
    return httpd::Response::Text(404, "404 page not found");
  };
}

}  // namespace ostrel::servercmd
