/*
 * Cleans log data before the wrapped handler sees it. Handle passes on a cleaned copy of each
 * record, while attributes bound through WithAttrs are cleaned once, at binding. SanitizeAttr
 * decides by key first and by kind of value second, and reaches itself again through SanitizeAll
 * for groups, so nested attributes follow the same rules.
 */
#include "server/internal/logging/redacting_handler.h"

#include <array>

#include "core/pkg/runtime/text.h"

namespace ostrel::logging {

namespace {

constexpr std::array<std::string_view, 13> kRedactedKeys = {
    "password", "token",  "secret",     "authorization", "cookie", "key",        "dsn",
    "api_key",  "apikey", "credential", "private_key",   "jwt",    "session_id",
};

bool IsSecretKey(std::string_view key) {
  std::string k = ToLower(TrimSpace(key));
  for (std::string_view s : kRedactedKeys) {
    if (k.find(s) != std::string::npos) return true;
  }
  return false;
}

std::vector<Attr> SanitizeAll(const std::vector<Attr>& attrs) {
  std::vector<Attr> out;
  out.reserve(attrs.size());
  for (const Attr& a : attrs) out.push_back(RedactingHandler::SanitizeAttr(a));
  return out;
}

}  // namespace

std::string SanitizeLogString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 1;
    int32_t cp = DecodeRune(s, i, len);
    // DecodeRune sets len to the bytes the character takes, so the loop steps over a whole
    // sequence at once.
    if (cp < 0) {
      out += "\xEF\xBF\xBD";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      out += '?';
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

Attr RedactingHandler::SanitizeAttr(const Attr& attr) {
  // Tested before the kind, so that a number, a duration or a whole group under a secret key is
  // replaced too.
  if (IsSecretKey(attr.key)) return Attr(attr.key, Value("[redacted]"));
  switch (attr.value.kind()) {
    case Value::Kind::kString: return Attr(attr.key, Value(SanitizeLogString(attr.value.String())));
    case Value::Kind::kGroup: return Attr(attr.key, Value::Group(SanitizeAll(attr.value.GroupAttrs())));
    default: return attr;
  }
}

ostrel::Error RedactingHandler::Handle(const Record& record) const {
  Record clean{record.time, record.level, SanitizeLogString(record.message), SanitizeAll(record.attrs)};
  return next_->Handle(clean);
}

std::shared_ptr<const Handler> RedactingHandler::WithAttrs(std::vector<Attr> attrs) const {
  // The wrapped handler adds these itself and Handle never sees them, so they must be cleaned
  // here. The new wrapper cleans what is logged later.
  return std::make_shared<RedactingHandler>(next_->WithAttrs(SanitizeAll(attrs)));
}

std::shared_ptr<const Handler> RedactingHandler::WithGroup(std::string_view name) const {
  return std::make_shared<RedactingHandler>(next_->WithGroup(name));
}

}  // namespace ostrel::logging
