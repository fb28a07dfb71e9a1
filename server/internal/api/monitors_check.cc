#include "server/internal/api/handlers.h"
#include "server/internal/api/json_body.h"
#include "server/internal/api/monitors_common.h"
#include "server/internal/scheduler/scheduler.h"

namespace ostrel::api {

httpd::Response MonitorsHandler::HandleCheckMonitor(httpd::Request& req) {
  auto id = monitors::PathMonitorID(req);
  if (!id) return JSONError(400, "invalid monitor ID");
  auto result = scheduler.CheckNow(req.ctx, *id);
  if (!result.ok()) return JSONError(404, result.error().Text());
  return EncodeJSON(200, *result);
}

}  // namespace ostrel::api
