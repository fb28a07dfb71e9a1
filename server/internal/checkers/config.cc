#include "server/internal/checkers/config.h"

#include "core/pkg/runtime/text.h"

namespace ostrel::checkers {

namespace detail {

std::optional<std::string> ConfigString(std::string_view raw) {
  auto v = json::Parse(raw);
  if (!v.ok() || !v->is_string()) return std::nullopt;
  return std::string(TrimSpace(v->get_ref<const std::string&>()));
}

namespace {

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard alphabet with padding; line breaks are skipped as stored
// configurations sometimes carry them.
std::optional<std::string> DecodeBase64(std::string_view in) {
  std::string s;
  s.reserve(in.size());
  for (char c : in)
    if (c != '\r' && c != '\n') s.push_back(c);
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s[i + k];
      if (c == '=' && last && k >= 2) {
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = Base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

}  // namespace

std::optional<std::string> Base64Json(std::string_view t) {
  auto bytes = DecodeBase64(t);
  if (!bytes || bytes->empty() || (bytes->front() != '{' && bytes->front() != '[')) return std::nullopt;
  return bytes;
}

}  // namespace detail

bool IsWebUrl(std::string_view t) {
  return t.starts_with("http://") || t.starts_with("https://") || t.starts_with("ws://") || t.starts_with("wss://");
}

}  // namespace ostrel::checkers
