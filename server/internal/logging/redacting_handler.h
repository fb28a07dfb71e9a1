// The handler every log record of the server passes before it is written.
//
// It keeps secrets and line breaks out of the log: an attribute whose key,
// trimmed and lower-cased, contains "password", "token", "secret",
// "authorization", "cookie", "key", "dsn", "api_key", "apikey", "credential",
// "private_key", "jwt" or "session_id" is written as "[redacted]" whatever its
// value (groups included); the message and text values pass SanitizeLogString.
// Keys themselves are never changed. Error values are kept as they are, so an
// error must never carry a secret in its text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/logging/log.h"

namespace ostrel::logging {

class RedactingHandler final : public Handler {
 public:
  explicit RedactingHandler(std::shared_ptr<const Handler> next) : next_(std::move(next)) {}

  bool Enabled(Level level) const override { return next_->Enabled(level); }
  // Hands a cleaned copy of record to the wrapped handler.
  ostrel::Error Handle(const Record& record) const override;
  std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<const Handler> WithGroup(std::string_view name) const override;

  static Attr SanitizeAttr(const Attr& attr);

 private:
  std::shared_ptr<const Handler> next_;
};

// Writes line feed, carriage return and tab as the two-character escapes \n,
// \r and \t, any other control character (U+0000-U+001F, U+007F-U+009F) as
// "?", and each byte of invalid UTF-8 as U+FFFD.
std::string SanitizeLogString(std::string_view s);

}  // namespace ostrel::logging
