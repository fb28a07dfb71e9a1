/*
 * Turns a log record, together with the attributes and groups bound to a handler, into one line of
 * JSON and hands it to a sink. Format does the rendering: it joins member lists scope by scope,
 * and Handle passes the result on. WithAttrs and WithGroup change only a fresh copy, so a handler
 * that is already in use keeps its scopes and Handle can read them without a lock.
 */
#include "server/internal/logging/json_handler.h"

#include <errno.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <mutex>

#include "core/pkg/runtime/text.h"

namespace ostrel::logging {

// The mutex is shared because copying a handler copies its sink, and the copies must still take
// the same lock.
Sink FdSink(int fd) {
  auto mu = std::make_shared<std::mutex>();
  return [fd, mu](std::string_view line) {
    std::lock_guard lock(*mu);
    // write may accept only part of the line, so the rest is retried with the lock still held.
    while (!line.empty()) {
      ssize_t n = ::write(fd, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere left to report it
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
  };
}

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 1;
    int32_t cp = DecodeRune(s, i, len);
    if (cp < 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for each invalid byte
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp < 0x20) {
      switch (cp) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[cp >> 4];
          out += kHex[cp & 0xF];
      }
    } else if (cp == 0x2028 || cp == 0x2029) {
      // Valid JSON, but line separators to some readers.
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

namespace {

void AppendAttr(std::string& list, const Attr& a);

// Appends attrs to a comma-separated list of object members.
void AppendAttrs(std::string& list, const std::vector<Attr>& attrs) {
  for (const Attr& a : attrs) AppendAttr(list, a);
}

void AppendValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
    case Value::Kind::kError: AppendJsonString(out, v.String()); break;
    case Value::Kind::kInt64:
    case Value::Kind::kDuration: out += fmt::format("{}", v.Int64()); break;
    case Value::Kind::kUint64: out += fmt::format("{}", v.Uint64()); break;
    case Value::Kind::kBool: out += v.Bool() ? "true" : "false"; break;
    case Value::Kind::kDouble:
      // JSON has no literal for NaN or the infinities, so they go out as strings.
      if (std::isfinite(v.Double())) {
        out += fmt::format("{}", v.Double());
      } else {
        AppendJsonString(out, std::isnan(v.Double()) ? "NaN" : (v.Double() > 0 ? "+Inf" : "-Inf"));
      }
      break;
    case Value::Kind::kTime: AppendJsonString(out, v.TimeValue().Rfc3339Nano()); break;
    case Value::Kind::kGroup: break;  // handled by AppendAttr
  }
}

// A comma is written only when list already has a member, so group members are built in their own
// string, which starts empty.
void AppendAttr(std::string& list, const Attr& a) {
  if (a.value.kind() == Value::Kind::kGroup) {
    std::string members;
    AppendAttrs(members, a.value.GroupAttrs());
    // Returning before the comma is added leaves no stray one; a group holding only empty groups
    // vanishes too.
    if (members.empty()) return;  // an empty group is left out
    if (a.key.empty()) {          // an unnamed group is inlined
      if (!list.empty()) list += ',';
      list += members;
      return;
    }
    if (!list.empty()) list += ',';
    AppendJsonString(list, a.key);
    list += ":{";
    list += members;
    list += '}';
    return;
  }
  if (!list.empty()) list += ',';
  AppendJsonString(list, a.key);
  list += ':';
  AppendValue(list, a.value);
}

// RFC 3339 in the local zone with milliseconds: "2024-05-01T12:00:00.123+02:00".
std::string LogTime(const Time& t) {
  Time local = t.Local();
  std::string s = local.Rfc3339();
  // The fraction goes after the 19 characters of "2024-05-01T12:00:00", ahead of the zone. It is
  // cut, not rounded: 7999999 ns gives ".007".
  s.insert(19, fmt::format(".{:03}", local.Nanos() / 1000000));
  return s;
}

}  // namespace

std::string JsonHandler::Format(const Record& record) const {
  // Members of the innermost scope first, then wrapped outwards.
  std::string inner;
  for (size_t i = scopes_.size(); i-- > 0;) {
    std::string members;
    AppendAttrs(members, scopes_[i].attrs);
    if (i == scopes_.size() - 1) AppendAttrs(members, record.attrs);
    // inner holds the members of scope i + 1. It is empty on the first pass, so that index stays
    // in range. With a=1 at top level, b=2 in group g and c=3 in the record, inner goes from
    // "b":2,"c":3 to "a":1,"g":{"b":2,"c":3}.
    if (!inner.empty()) {
      if (!members.empty()) members += ',';
      AppendJsonString(members, scopes_[i + 1].name);
      members += ":{";
      members += inner;
      members += '}';
    }
    inner = std::move(members);
  }
  std::string line = "{\"time\":";
  AppendJsonString(line, LogTime(record.time));
  line += ",\"level\":";
  AppendJsonString(line, LevelName(record.level));
  line += ",\"msg\":";
  AppendJsonString(line, record.message);
  if (!inner.empty()) {
    line += ',';
    line += inner;
  }
  line += "}\n";
  return line;
}

ostrel::Error JsonHandler::Handle(const Record& record) const {
  sink_(Format(record));
  return {};
}

std::shared_ptr<const Handler> JsonHandler::WithAttrs(std::vector<Attr> attrs) const {
  auto h = std::make_shared<JsonHandler>(*this);
  // back() is valid because scopes_ starts with one scope and none is ever removed.
  auto& last = h->scopes_.back().attrs;
  last.insert(last.end(), std::make_move_iterator(attrs.begin()), std::make_move_iterator(attrs.end()));
  return h;
}

std::shared_ptr<const Handler> JsonHandler::WithGroup(std::string_view name) const {
  // An empty name opens no scope, so later attributes stay at the current level.
  if (name.empty()) return std::make_shared<JsonHandler>(*this);
  auto h = std::make_shared<JsonHandler>(*this);
  h->scopes_.push_back(Scope{std::string(name), {}});
  return h;
}

}  // namespace ostrel::logging
