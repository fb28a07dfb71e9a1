#include "server/cmd/ostrel-server/router.h"

#include <chrono>

namespace ostrel::servercmd {

namespace {

Response Json(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json; charset=utf-8");
  r.body = std::move(body) + "\n";
  return r;
}

Response Text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.headers.Set("X-Content-Type-Options", "nosniff");
  r.body = std::move(body) + "\n";
  return r;
}

Response Readiness(const Context& ctx, const Pinger* probe) {
  if (!probe) return Json(503, R"({"status":"unavailable"})");
  Context ping_ctx = ctx.WithTimeout(std::chrono::seconds(3));
  // A failing probe is only reported: the answer is the whole message.
  if (probe->Ping(ping_ctx)) return Json(503, R"({"status":"unavailable"})");
  return Json(200, R"({"status":"ready"})");
}

}  // namespace

Handler NewRouter(RouterDeps deps) {
  auto d = std::make_shared<const RouterDeps>(std::move(deps));
  return [d](const Context& ctx, const Request& req) -> Response {
    const bool get = req.method == "GET" || req.method == "HEAD";
    if (req.path == "/healthz" || req.path == "/readyz") {
      if (!get) {
        Response r = Text(405, "Method Not Allowed");
        r.headers.Set("Allow", "GET, HEAD");
        return r;
      }
      if (req.path == "/healthz") return Json(200, R"({"status":"ok"})");
      return Readiness(ctx, d->readiness.get());
    }
    return Text(404, "404 page not found");
  };
}

}  // namespace ostrel::servercmd
