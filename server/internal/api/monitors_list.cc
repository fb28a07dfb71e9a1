#include <unordered_map>

#include "server/internal/api/handlers.h"
#include "server/internal/api/json_body.h"
#include "server/internal/api/monitors_common.h"

namespace ostrel::api {

httpd::Response MonitorsHandler::HandleListMonitors(httpd::Request& req) {
  if (queries == nullptr) return JSONError(500, "failed to query monitors");
  auto rows = queries->ListMonitors(req.ctx);
  if (!rows.ok()) return JSONError(500, "failed to query monitors");
  auto states = queries->ListMonitorStates(req.ctx);
  if (!states.ok()) return JSONError(500, "failed to query monitors");
  std::unordered_map<int64_t, const store::gen::MonitorState*> by_id;
  for (const auto& s : *states) by_id.emplace(s.monitor_id, &s);
  std::vector<types::MonitorDTO> out;
  out.reserve(rows->size());
  for (const auto& m : *rows) {
    out.push_back(monitors::ToMonitorDTO(m));
    if (auto it = by_id.find(m.id); it != by_id.end()) monitors::AddStoredState(out.back(), *it->second);
  }
  return EncodeJSON(200, out);
}

}  // namespace ostrel::api
