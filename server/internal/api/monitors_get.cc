#include "server/internal/api/handlers.h"
#include "server/internal/api/json_body.h"
#include "server/internal/api/monitors_common.h"

namespace ostrel::api {

httpd::Response MonitorsHandler::HandleGetMonitor(httpd::Request& req) {
  auto id = monitors::PathMonitorID(req);
  if (!id) return JSONError(400, "invalid monitor ID");
  auto m = queries.GetMonitorByID(req.ctx, *id);
  if (!m.ok()) return JSONError(404, "monitor not found");
  return EncodeJSON(200, monitors::ToMonitorDTO(*m));
}

}  // namespace ostrel::api
