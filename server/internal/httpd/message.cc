/*
 * Holds what passes between a connection and its handler: case-insensitive header fields, the
 * decoding of paths, queries and forms, the request and the ready-made responses. HttpConnection
 * fills a Request and hands it the body before the handler runs; the handler then reads values
 * through it, and may ask it for a WebSocket, which it passes on to the connection's upgrader.
 * Body limits are applied when the body is asked for, so a handler can lower them first. The
 * Response builders set status, headers and body, and leave framing and the date to the
 * connection.
 */
#include "server/internal/httpd/message.h"

#include <algorithm>
#include <cstdio>

#include "core/pkg/runtime/json.h"
#include "core/pkg/runtime/text.h"
#include "core/pkg/runtime/time.h"
#include "server/internal/httpd/ws_handshake.h"

namespace ostrel::httpd {

const Error& ErrBodyTooLarge() {
  static const Error e = Error::New("http: request body too large");
  return e;
}

// --- Headers -----------------------------------------------------------------

std::string_view Headers::Get(std::string_view name) const {
  // The view points into fields_, so changing the headers may invalidate it. A missing field and
  // an empty one both give an empty view; Has tells them apart.
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) return v;
  return {};
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) out.push_back(v);
  return out;
}

// Makes one list of a field sent on several lines: "keep-alive" and "Upgrade" become "keep-alive,
// Upgrade".
std::string Headers::Joined(std::string_view name) const {
  std::string out;
  for (std::string_view v : Values(name)) {
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

// --- decoding ----------------------------------------------------------------

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first value of name in "a=1&b=2", decoded; pairs that are malformed
// or hold ";" are skipped. Only that value is copied, so that the other
// fields of a form (a password) leave no copies behind.
std::optional<std::string> FirstValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    // Without "=" the whole part is the name and the value is empty. Only the first "=" splits, so
    // "a=1=2" gives "1=2".
    size_t eq = part.find('=');
    auto key = PercentDecode(part.substr(0, eq), true);
    if (!key || *key != name) continue;
    auto value = PercentDecode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    // A value that does not decode is passed over for a later pair: "a=%zz&a=2" gives "2".
    if (value) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be there: "%41" has size 3 and passes at i = 0, while "%4" is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, a slash. The result is not scanned again, so "%2541" becomes
      // "%41" and stays so.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string FormatHttpDate(int64_t unix_seconds) {
  static constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Rounds down where plain division would round toward zero: for -1 it gives day -1, which leaves
  // 86399 seconds, or 23:59:59 on the day before the epoch.
  int64_t days = unix_seconds >= 0 ? unix_seconds / 86400 : (unix_seconds - 86399) / 86400;
  int64_t secs = unix_seconds - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  // The remainder can be negative, hence the + 7: day -1 gives index 6, "Wed".
  int64_t wd = ((days % 7) + 7) % 7;  // 1970-01-01 was a Thursday
  char buf[64];
  snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02lld:%02lld:%02lld GMT", kDays[wd], d, kMonths[m - 1],
           static_cast<long long>(y), static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
           static_cast<long long>(secs % 60));
  return buf;
}

// --- Request -----------------------------------------------------------------

Request::~Request() { Wipe(body_); }

void Request::SetBody(WipedString&& body, bool present, bool truncated) {
  body_ = std::move(body);
  body_present_ = present;
  body_truncated_ = truncated;
}

// A limit can only be lowered; a later, larger one has no effect.
void Request::LimitBody(size_t limit) { body_limit_ = std::min(body_limit_, limit); }

Result<std::string_view> Request::Body() {
  // The flag is needed besides the size, because Dispatch hands over an empty string for a
  // truncated body. A body of exactly the limit passes.
  if (body_truncated_ || body_.size() > body_limit_) {
    body_too_large_seen_ = true;
    return ErrBodyTooLarge();
  }
  return std::string_view(body_);
}

std::string Request::QueryValue(std::string_view name) const {
  return FirstValue(raw_query, name).value_or(std::string());
}

// The form body wins over the query, which is used when the body is no form or lacks a usable
// value for the name.
std::string Request::FormValue(std::string_view name) {
  if (method == "POST" || method == "PUT" || method == "PATCH") {
    std::string_view type = TrimSpace(headers.Get("Content-Type"));
    type = type.substr(0, type.find(';'));
    if (EqualFold(TrimSpace(type), "application/x-www-form-urlencoded")) {
      auto body = Body();
      // A body over the limit yields an empty value and does not fall back to the query.
      if (!body.ok()) return {};
      if (auto value = FirstValue(*body, name)) return std::move(*value);
    }
  }
  return QueryValue(name);
}

std::string Request::PathValue(std::string_view name) const {
  auto it = path_values_.find(name);
  return it == path_values_.end() ? std::string() : it->second;
}

bool Request::IsWebSocketUpgrade() const {
  // Joined, because the tokens of either header may be spread over several lines.
  return AsksForWebSocket(headers.Joined("Upgrade"), headers.Joined("Connection"));
}

Result<std::shared_ptr<WebSocket>> Request::AcceptWebSocket(const WebSocketOptions& options) {
  // ws_status_ stays 0 until the first attempt, and a failed attempt counts too, so a request gets
  // one try.
  if (ws_status_ != 0) return Error::New("websocket: handshake already attempted");
  if (upgrader_ == nullptr || !IsWebSocketUpgrade()) {
    ws_status_ = 400;
    return Error::New("websocket: the client did not ask for an upgrade");
  }
  auto ws = upgrader_->Accept(options);
  // Read after Accept, which records the refusal whose status this returns.
  ws_status_ = ws.ok() ? 101 : upgrader_->RefusalStatus();
  return ws;
}

// --- Response ----------------------------------------------------------------

Response Response::Text(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.headers.Set("X-Content-Type-Options", "nosniff");
  r.body.assign(text);
  // The body is one byte longer than text.
  r.body.push_back('\n');
  return r;
}

// The message goes through the JSON writer for escaping, with a fixed text if that fails. Text
// labels the answer text/plain although its body is JSON.
Response Response::PlainError(int status, std::string_view message) {
  json::Writer w;
  w.BeginObject();
  w.Field("error", message);
  w.EndObject();
  auto text = std::move(w).Finish();
  return Text(status, text.ok() ? *text : std::string(R"({"error":"internal error"})"));
}

namespace {

// Works in one pass, so the "&" of an entity just written is not escaped again. Quotes are covered
// because Redirect puts the result inside a quoted attribute.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Response Response::Redirect(std::string_view method, std::string_view location) {
  Response r;
  r.status = 302;
  r.headers.Set("Location", location);
  // Other methods get the Location header with no body. HEAD is included so that its
  // Content-Length matches that of GET; the connection drops the body itself.
  if (method == "GET" || method == "HEAD") {
    r.headers.Set("Content-Type", "text/html; charset=utf-8");
    r.body = "<a href=\"" + HtmlEscape(location) + "\">Found</a>.\n\n";
  }
  return r;
}

}  // namespace ostrel::httpd
