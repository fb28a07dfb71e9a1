#include "server/internal/api/monitors_common.h"

#include <array>

#include "core/pkg/runtime/base64.h"
#include "core/pkg/runtime/text.h"

namespace ostrel::api::monitors {

namespace {

bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Member names whose text is a credential.
bool IsCredentialKey(std::string_view key) {
  std::string k = ToLower(key);
  static constexpr std::array<std::string_view, 8> kParts = {"password",  "passwd",  "secret",      "token",
                                                             "community", "api_key", "private_key", "passphrase"};
  for (auto p : kParts) {
    if (Contains(k, p)) return true;
  }
  return k == "basic_auth_pass" || k == "pass";
}

// Header names whose value is a credential.
bool IsCredentialHeader(std::string_view name) {
  std::string n = ToLower(name);
  static constexpr std::array<std::string_view, 6> kParts = {"authorization", "cookie", "token",
                                                             "secret",        "key",    "password"};
  for (auto p : kParts) {
    if (Contains(n, p)) return true;
  }
  return false;
}

// "scheme://user:password@host..." with the password masked; the rest of
// the text is kept byte for byte (no URL parser re-encodes it).
std::string MaskUrlPassword(std::string text) {
  size_t from = 0;
  while (true) {
    size_t scheme_end = text.find("://", from);
    if (scheme_end == std::string::npos) return text;
    size_t auth_begin = scheme_end + 3;
    size_t auth_end = text.find_first_of("/?#", auth_begin);
    if (auth_end == std::string::npos) auth_end = text.size();
    size_t at = text.rfind('@', auth_end);
    from = auth_end;
    if (at == std::string::npos || at < auth_begin) continue;
    size_t colon = text.find(':', auth_begin);
    if (colon == std::string::npos || colon > at || colon + 1 == at) continue;
    text.replace(colon + 1, at - colon - 1, kMask);
    from = colon + 1 + std::string_view(kMask).size() + 1;
  }
}

// "host=db password=x" and "Server=db;Password=x;" with the value masked.
std::string MaskKeywordPasswords(std::string text) {
  std::string lower = ToLower(text);
  size_t from = 0;
  while (true) {
    size_t at = std::string::npos;
    size_t key_len = 0;
    for (std::string_view key : {"password", "pwd"}) {
      size_t pos = lower.find(key, from);
      while (pos != std::string::npos) {
        bool starts_word = pos == 0 || lower[pos - 1] == ' ' || lower[pos - 1] == ';' || lower[pos - 1] == '\t';
        size_t eq = pos + key.size();
        while (eq < lower.size() && lower[eq] == ' ') ++eq;
        if (starts_word && eq < lower.size() && lower[eq] == '=') break;
        pos = lower.find(key, pos + 1);
      }
      if (pos != std::string::npos && pos < at) {
        at = pos;
        key_len = key.size();
      }
    }
    if (at == std::string::npos) return text;
    size_t value = lower.find('=', at + key_len) + 1;
    while (value < text.size() && text[value] == ' ') ++value;
    size_t end = value;
    if (end < text.size() && (text[end] == '\'' || text[end] == '"')) {
      char quote = text[end];
      size_t close = text.find(quote, end + 1);
      end = close == std::string::npos ? text.size() : close + 1;
    } else {
      while (end < text.size() && text[end] != ' ' && text[end] != ';') ++end;
    }
    if (end > value) {
      text.replace(value, end - value, kMask);
      lower.replace(value, end - value, kMask);
    }
    from = value + std::string_view(kMask).size();
  }
}

void MaskString(json::Value& v) {
  if (v.is_string() && !v.get_ref<const std::string&>().empty()) v = kMask;
}

}  // namespace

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

std::string MaskConfig(std::string_view config) {
  auto parsed = json::Parse(config);
  if (!parsed.ok() || !parsed->is_object()) return std::string(config);
  json::Value v = std::move(*parsed);
  for (auto& [key, member] : v.items()) {
    if (IsCredentialKey(key)) {
      MaskString(member);
    } else if (ToLower(key) == "headers" && member.is_object()) {
      for (auto& [name, value] : member.items()) {
        if (IsCredentialHeader(name)) MaskString(value);
      }
    } else if (member.is_string()) {
      std::string text = MaskUrlPassword(member.get<std::string>());
      std::string k = ToLower(key);
      if (Contains(k, "dsn") || Contains(k, "connection")) text = MaskKeywordPasswords(std::move(text));
      member = std::move(text);
    }
  }
  auto text = json::Encode(v);
  return text.ok() ? std::move(*text) : std::string(config);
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
