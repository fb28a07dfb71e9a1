#include "server/internal/api/json_body.h"

#include <fmt/format.h>

#include "core/pkg/runtime/text.h"

namespace ostrel::api {

namespace detail {

namespace {

// Parses the first JSON value of text; with strict also refuses anything after it.
json::Value ParseFirst(std::string_view text, bool strict) {
  json::Value result;
  nlohmann::detail::json_sax_dom_parser<json::Value> sax(result, true);
  json::Value::sax_parse(text, &sax, json::Value::input_format_t::json, strict);
  return result;
}

Result<std::string> BodyText(httpd::Request& req) {
  auto body = req.Body();
  if (!body.ok()) return body.error();
  // Invalid UTF-8 reads as U+FFFD rather than failing the whole body.
  return ValidUtf8(*body);
}

}  // namespace

Result<json::Value> ParseStrictBody(httpd::Request& req) {
  auto text = BodyText(req);
  if (!text.ok()) return text.error();
  if (TrimSpace(*text).empty()) return Error::New("request body cannot be empty");
  try {
    return ParseFirst(*text, true);
  } catch (const json::Value::parse_error& e) {
    if (e.byte > text->size()) return Error::New("malformed JSON");
    try {
      (void)ParseFirst(*text, false);
    } catch (const std::exception&) {
      return Error::New(fmt::format("malformed JSON at position {}", e.byte));
    }
    return Error::New("request body must contain a single JSON object");
  } catch (const std::exception& e) {
    return Error::New(fmt::format("json: {}", e.what()));
  }
}

Result<json::Value> ParseLenientBody(httpd::Request& req) {
  auto text = BodyText(req);
  if (!text.ok()) return text.error();
  if (TrimSpace(*text).empty()) return Error::New("EOF");
  try {
    return ParseFirst(*text, false);
  } catch (const std::exception& e) {
    return Error::New(fmt::format("json: {}", e.what()));
  }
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
