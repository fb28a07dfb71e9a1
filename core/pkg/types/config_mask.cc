#include "core/pkg/types/config_mask.h"

#include <array>

#include "core/pkg/runtime/text.h"

namespace ostrel::types {

namespace {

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
    text.replace(colon + 1, at - colon - 1, kCredentialMask);
    from = colon + 1 + std::string_view(kCredentialMask).size() + 1;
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
      text.replace(value, end - value, kCredentialMask);
      lower.replace(value, end - value, kCredentialMask);
    }
    from = value + std::string_view(kCredentialMask).size();
  }
}

void MaskString(json::Value& v) {
  if (v.is_string() && !v.get_ref<const std::string&>().empty()) v = kCredentialMask;
}

}  // namespace

void MaskConfigCredentials(json::Value& object) {
  if (!object.is_object()) return;
  for (auto& [key, member] : object.items()) {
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
}

std::string MaskConfig(std::string_view config) {
  auto parsed = json::Parse(config);
  if (!parsed.ok() || !parsed->is_object()) return std::string(config);
  json::Value v = std::move(*parsed);
  MaskConfigCredentials(v);
  auto text = json::Encode(v);
  return text.ok() ? std::move(*text) : std::string(config);
}

}  // namespace ostrel::types
