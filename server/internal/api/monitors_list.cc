#include "server/internal/api/handlers.h"
#include "server/internal/api/json_body.h"
#include "server/internal/api/monitors_common.h"

namespace ostrel::api {

httpd::Response MonitorsHandler::HandleListMonitors(httpd::Request& req) {
  if (queries == nullptr) return JSONError(500, "failed to query monitors");
  auto rows = queries->ListMonitors(req.ctx);
  if (!rows.ok()) return JSONError(500, "failed to query monitors");
  std::vector<types::MonitorDTO> out;
  out.reserve(rows->size());
  for (const auto& m : *rows) out.push_back(monitors::ToMonitorDTO(m));
  return EncodeJSON(200, out);
}

}  // namespace ostrel::api
