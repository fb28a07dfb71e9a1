#include "server/internal/api/monitors_common.h"

#include <vector>

#include "core/pkg/runtime/base64.h"
#include "core/pkg/runtime/text.h"

namespace ostrel::api::monitors {

std::optional<int64_t> PathMonitorID(const httpd::Request& req) {
  auto id = ParseInt64(req.PathValue("id"));
  if (!id.ok()) return std::nullopt;
  return *id;
}

std::optional<std::string> DecodeBase64(std::string_view s) {
  std::string in;
  for (char c : s) {
    if (c != '\r' && c != '\n') in.push_back(c);
  }
  auto out = Base64StdDecode(in);
  if (!out.ok()) return std::nullopt;
  return std::move(*out);
}

json::Value NormaliseConfig(const json::Value& config, std::string_view url, std::string_view hostname, int32_t port) {
  json::Value out = config;
  if (config.is_string()) {
    std::string_view text = TrimSpace(config.get_ref<const std::string&>());
    if (json::Value::accept(text)) {
      if (auto v = json::Parse(text); v.ok()) out = std::move(*v);
    } else if (auto bytes = DecodeBase64(text); bytes && json::Value::accept(*bytes)) {
      if (auto v = json::Parse(*bytes); v.ok()) out = std::move(*v);
    }
  }
  if (out.is_null() || (out.is_object() && out.empty())) {
    json::Value built = json::Value::object();
    if (!url.empty()) built["url"] = url;
    if (!hostname.empty()) built["hostname"] = hostname;
    if (port > 0) built["port"] = port;
    if (!built.empty()) out = std::move(built);
  }
  return out;
}

bool ContainsNul(const json::Value& v) {
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  // A walk with its own stack: nesting is bounded, but a loop costs no stack.
  std::vector<const json::Value*> todo = {&v};
  while (!todo.empty()) {
    const json::Value* cur = todo.back();
    todo.pop_back();
    if (cur->is_string() && has_nul(cur->get_ref<const std::string&>())) return true;
    if (cur->is_object()) {
      for (auto it = cur->begin(); it != cur->end(); ++it) {
        if (has_nul(it.key())) return true;
        todo.push_back(&*it);
      }
    } else if (cur->is_array()) {
      for (const auto& e : *cur) todo.push_back(&e);
    }
  }
  return false;
}

types::MonitorDTO ToMonitorDTO(const store::gen::Monitor& m) {
  types::MonitorDTO d;
  d.id = m.id;
  d.name = m.name;
  d.type = m.type;
  d.config = MaskConfig(m.config);
  d.parent_id = m.parent_id;
  d.enabled = m.enabled;
  d.interval_s = m.interval_s;
  d.timeout_s = m.timeout_s;
  d.retries = m.retries;
  d.upside_down = m.upside_down;
  if (m.created_at) d.created_at = *m.created_at;
  if (m.updated_at) d.updated_at = *m.updated_at;
  return d;
}

}  // namespace ostrel::api::monitors
