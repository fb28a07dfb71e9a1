#include "server/internal/api/handlers.h"
#include "server/internal/api/json_body.h"
#include "server/internal/api/monitors_common.h"
#include "server/internal/scheduler/scheduler.h"

namespace ostrel::api {

httpd::Response MonitorsHandler::HandleDeleteMonitor(httpd::Request& req) {
  auto id = monitors::PathMonitorID(req);
  if (!id) return JSONError(400, "invalid monitor ID");
  if (auto err = queries.DeleteMonitor(req.ctx, *id)) return JSONError(500, "failed to delete monitor");
  list_cache->Forget(*id);
  // Unschedule at once rather than letting the deleted monitor be checked
  // (and fail to record) until the next reload.
  store::gen::Monitor gone;
  gone.id = *id;
  gone.enabled = false;
  scheduler.ScheduleMonitor(gone);
  httpd::Response r;
  r.status = 204;
  return r;
}

}  // namespace ostrel::api
