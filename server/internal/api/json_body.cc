#include "server/internal/api/json_body.h"

#include <fmt/format.h>

#include "core/pkg/runtime/text.h"

namespace ostrel::api {

namespace detail {

namespace {

// nlohmann's DOM builder, reporting a failure's position instead of throwing
// the library's exception (whose text must not reach a client).
class FirstValueParser : public nlohmann::detail::json_sax_dom_parser<json::Value> {
 public:
  explicit FirstValueParser(json::Value& result) : json_sax_dom_parser(result, false) {}
  template <typename Exception>
  bool parse_error(size_t position, const std::string&, const Exception&) {
    failed_at = position;
    return false;
  }
  size_t failed_at = 0;  // 1-based offset of the failure, 0 when none
};

// The first JSON value of text; with strict, also refuses anything after it.
// On failure, the offset where parsing stopped.
Result<json::Value> ParseFirst(std::string_view text, bool strict, size_t& failed_at) {
  json::Value result;
  FirstValueParser sax(result);
  if (json::Value::sax_parse(text, &sax, json::Value::input_format_t::json, strict)) return result;
  auth::Wipe(result);  // what was built before the failure
  failed_at = sax.failed_at;
  return Error::New("malformed JSON");
}

// The body's text as parsed: the body itself, or when it is not valid UTF-8
// a copy in fixed in which invalid bytes read as U+FFFD (rather than failing
// the whole body).
Result<std::string_view> BodyText(httpd::Request& req, std::string& fixed) {
  auto body = req.Body();
  if (!body.ok()) return body.error();
  if (IsValidUtf8(*body)) return *body;
  fixed = ValidUtf8(*body);
  return std::string_view(fixed);
}

}  // namespace

Result<json::Value> ParseStrictBody(httpd::Request& req) {
  std::string fixed;
  auth::WipeOnExit wipe_fixed(fixed);
  auto text = BodyText(req, fixed);
  if (!text.ok()) return text.error();
  if (TrimSpace(*text).empty()) return Error::New("request body cannot be empty");
  if (auto at = json::DepthExceededAt(*text)) return Error::New(fmt::format("malformed JSON at position {}", *at + 1));
  size_t failed_at = 0;
  auto value = ParseFirst(*text, true, failed_at);
  if (value.ok()) return value;
  if (failed_at > text->size()) return Error::New("malformed JSON");
  size_t ignored = 0;
  if (auto lenient = ParseFirst(*text, false, ignored); lenient.ok()) {
    auth::Wipe(*lenient);
  } else {
    return Error::New(fmt::format("malformed JSON at position {}", failed_at));
  }
  return Error::New("request body must contain a single JSON object");
}

Result<json::Value> ParseLenientBody(httpd::Request& req) {
  std::string fixed;
  auth::WipeOnExit wipe_fixed(fixed);
  auto text = BodyText(req, fixed);
  if (!text.ok()) return text.error();
  if (TrimSpace(*text).empty()) return Error::New("EOF");
  if (json::DepthExceededAt(*text)) return Error::New("json: exceeded max depth");
  size_t ignored = 0;
  return ParseFirst(*text, false, ignored);
}

Error StrictBindError(const Error& err) {
  if (!err || !err.Is(json::ErrType())) return err;
  // "json: cannot unmarshal <kind> into field <Type>.<key> of type <want>"
  const std::string& t = err.Text();
  std::string field;
  size_t at = t.find(" into field ");
  if (at != std::string::npos) {
    size_t start = at + 12;
    size_t end = t.find(" of type ", start);
    std::string_view qualified = std::string_view(t).substr(start, end - start);
    size_t dot = qualified.find('.');
    field = std::string(dot == std::string_view::npos ? qualified : qualified.substr(dot + 1));
  }
  return Error::WithCauses(fmt::format("invalid value for field {}", Quote(field)), {err});
}

}  // namespace detail

httpd::Response JSONError(int status, std::string_view message) {
  json::Writer w;
  w.BeginObject();
  w.Field("error", message);
  w.EndObject();
  httpd::Response r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json; charset=utf-8");
  if (auto text = std::move(w).Finish(); text.ok()) r.body = std::move(*text) + "\n";
  return r;
}

}  // namespace ostrel::api
