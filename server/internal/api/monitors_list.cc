#include <unordered_map>

#include "core/pkg/runtime/json.h"
#include "server/internal/api/etag.h"
#include "server/internal/api/handlers.h"
#include "server/internal/api/json_body.h"
#include "server/internal/api/monitors_common.h"
#include "server/internal/api/monitors_list_cache.h"

namespace ostrel::api {

namespace {

// The keys that change with every check, spliced into a cached object
// before its closing brace, as ",\"health\":...".
void AppendStoredState(std::string& out, const store::gen::MonitorState& s) {
  types::MonitorDTO d;
  monitors::AddStoredState(d, s);
  json::Writer w;
  w.BeginObject();
  w.FieldOmitEmpty("health", d.health).FieldOmitEmpty("last_check_at", d.last_check_at);
  w.EndObject();
  auto text = std::move(w).Finish();
  if (!text.ok() || text->size() <= 2) return;
  out += ',';
  out.append(*text, 1, text->size() - 2);
}

}  // namespace

httpd::Response MonitorsHandler::HandleListMonitors(httpd::Request& req) {
  if (queries == nullptr) return JSONError(500, "failed to query monitors");
  auto parts = list_cache->Load(req.ctx, *queries);
  if (!parts.ok()) return JSONError(500, "failed to query monitors");
  auto states = queries->ListMonitorStates(req.ctx);
  if (!states.ok()) return JSONError(500, "failed to query monitors");
  std::unordered_map<int64_t, const store::gen::MonitorState*> by_id;
  for (const auto& s : *states) by_id.emplace(s.monitor_id, &s);
  httpd::Response r;
  r.headers.Set("Content-Type", "application/json; charset=utf-8");
  r.body = monitors::JoinListAnswer(*parts, [&](int64_t id, std::string& out) {
    if (auto it = by_id.find(id); it != by_id.end()) AppendStoredState(out, *it->second);
  });
  return WithETag(req, std::move(r));
}

}  // namespace ostrel::api
