/*
 * Supplies the string and Base64 unwrapping steps that UnmarshalConfig tries once a plain decode
 * has failed, and the prefix test for bare URLs.
 */
#include "server/internal/checkers/config.h"

#include "core/pkg/runtime/base64.h"
#include "core/pkg/runtime/text.h"

namespace ostrel::checkers {

namespace detail {

std::optional<std::string> ConfigString(std::string_view raw) {
  auto v = json::Parse(raw);
  if (!v.ok() || !v->is_string()) return std::nullopt;
  return std::string(TrimSpace(v->get_ref<const std::string&>()));
}

std::optional<std::string> Base64Json(std::string_view t) {
  auto bytes = Base64StdDecode(t);
  // The first byte only filters: "{oops" passes here and then fails in the caller's json::Decode.
  if (!bytes.ok() || bytes->empty() || (bytes->front() != '{' && bytes->front() != '[')) return std::nullopt;
  return std::move(bytes).value();
}

}  // namespace detail

bool IsWebUrl(std::string_view t) {
  return t.starts_with("http://") || t.starts_with("https://") || t.starts_with("ws://") || t.starts_with("wss://");
}

}  // namespace ostrel::checkers
