// Reading JSON request bodies and writing JSON answers, the same way in
// every handler.
#pragma once

#include <string>
#include <string_view>

#include "core/pkg/runtime/error.h"
#include "core/pkg/runtime/json.h"
#include "server/internal/auth/wipe.h"
#include "server/internal/httpd/message.h"

namespace ostrel::api {

// Bodies may carry passwords (sign-in, setup, a user's password): the
// readers below leave no copy of a body's text or strings behind them, and
// the handler wipes its record's password once used (auth/wipe.h).
namespace detail {
// The body as one JSON value, or the strict reader's error texts.
Result<json::Value> ParseStrictBody(httpd::Request& req);
// The first JSON value of the body; the text after it is ignored.
Result<json::Value> ParseLenientBody(httpd::Request& req);
// Binding errors in the strict reader's words.
Error StrictBindError(const Error& err);
}  // namespace detail

// Strict body reading for the user routes: exactly one JSON value, no keys
// the record does not have. Errors: "malformed JSON at position %d",
// "malformed JSON", "invalid value for field %q", "request body cannot be
// empty", "request body must contain a single JSON object", or the reader's
// own text (unknown key, body too large).
template <typename T>
Error DecodeJSON(httpd::Request& req, T& target) {
  auto v = detail::ParseStrictBody(req);
  if (!v.ok()) return v.error();
  auth::WipeOnExit wipe(*v);
  json::detail::StrictScope strict;
  using json::FromJson;
  return detail::StrictBindError(FromJson(*v, target));
}

// Lenient body reading for every other handler: unknown keys ignored, only
// the first JSON value read. Any failure is for the handler to word.
template <typename T>
Error DecodeLenient(httpd::Request& req, T& target) {
  auto v = detail::ParseLenientBody(req);
  if (!v.ok()) return v.error();
  auth::WipeOnExit wipe(*v);
  using json::FromJson;
  return FromJson(*v, target);
}

// A JSON answer: "application/json; charset=utf-8", the value and a line feed.
template <typename T>
httpd::Response EncodeJSON(int status, const T& value) {
  httpd::Response r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json; charset=utf-8");
  if (auto text = json::Encode(value); text.ok()) r.body = std::move(*text) + "\n";
  return r;
}

// The JSON error answer {"error": message}.
httpd::Response JSONError(int status, std::string_view message);

}  // namespace ostrel::api
