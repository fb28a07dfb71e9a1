#include "core/pkg/sdk/url.h"

#include <fmt/format.h>

#include <vector>

#include "core/pkg/runtime/text.h"

namespace ostrel::sdk {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

Error ParseError(std::string_view text, std::string_view reason) {
  return Error::New(fmt::format("parse {}: {}", Quote(text), reason));
}

// Every '%' must start a two-digit hexadecimal escape.
std::string BadEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      std::string_view bad = s.substr(i, 3);
      return fmt::format("invalid URL escape {}", Quote(bad));
    }
    i += 2;
  }
  return {};
}

bool ValidHostByte(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return true;  // UTF-8 names
  if (IsAlpha(c) || IsDigit(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '%': return true;
    default: return false;
  }
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (!IsDigit(c)) return false;
  return true;
}

// Checks "host", "host:port" and "[v6]:port"; returns a reason or "".
std::string CheckHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return fmt::format("invalid port {} after host", Quote(port));
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) return fmt::format("invalid port {} after host", Quote(port));
  }
  for (char c : host)
    if (!ValidHostByte(c)) return fmt::format("invalid character {} in host name", Quote(std::string_view(&c, 1)));
  return BadEscape(host);
}

// Escapes what may not appear raw in a path, query or fragment; existing
// escapes and the reserved characters stay as written.
std::string EscapeLoose(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool escape = c <= 0x20 || c >= 0x7f;
    switch (c) {
      case '"':
      case '<':
      case '>':
      case '\\':
      case '^':
      case '`':
      case '{':
      case '|':
      case '}': escape = true; break;
      default: break;
    }
    if (escape) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// RFC 3986 section 5.2.4, on an already merged path.
std::string RemoveDotSegments(std::string_view in) {
  std::vector<std::string_view> out;
  bool trailing_slash = false;
  size_t pos = 0;
  if (!in.empty() && in[0] == '/') pos = 1;
  while (pos <= in.size()) {
    size_t slash = in.find('/', pos);
    std::string_view seg = in.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    bool last = slash == std::string_view::npos;
    if (seg == ".") {
      trailing_slash = last;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing_slash = last;
    } else {
      out.push_back(seg);
      trailing_slash = false;
    }
    if (last) break;
    pos = slash + 1;
  }
  std::string result = "/";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) result += '/';
    result.append(out[i]);
  }
  if (trailing_slash && result.back() != '/') result += '/';
  return result;
}

std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    size_t i = base.rfind('/');
    full = std::string(base.substr(0, i == std::string_view::npos ? 0 : i + 1)) + std::string(ref);
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  return RemoveDotSegments(full);
}

}  // namespace

std::string Url::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(h.substr(0, colon));
}

std::string Url::Port() const {
  std::string_view h = host;
  size_t start = 0;
  if (!h.empty() && h[0] == '[') {
    start = h.find(']');
    if (start == std::string_view::npos) return "";
  }
  size_t colon = h.find(':', start);
  if (colon == std::string_view::npos) return "";
  return std::string(h.substr(colon + 1));
}

std::string Url::RequestUri() const {
  std::string out = opaque.empty() ? EscapeLoose(path) : opaque;
  if (out.empty()) out = "/";
  if (force_query || !raw_query.empty()) out += "?" + EscapeLoose(raw_query);
  return out;
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (has_authority || !host.empty() || has_user_info) {
      out += "//";
      if (has_user_info) out += user_info + "@";
      out += host;
    }
    std::string p = EscapeLoose(path);
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    // A relative path whose first segment holds a colon would read as a scheme.
    if (out.empty() && p.find(':') < p.find('/')) out += "./";
    out += p;
  }
  if (force_query || !raw_query.empty()) out += "?" + EscapeLoose(raw_query);
  if (has_fragment && !fragment.empty()) out += "#" + EscapeLoose(fragment);
  return out;
}

Result<Url> ParseUrl(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return ParseError(text, "net/url: invalid control character in URL");
  }
  Url url;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = rest.substr(hash + 1);
    url.has_fragment = true;
    rest = rest.substr(0, hash);
    if (std::string bad = BadEscape(url.fragment); !bad.empty()) return ParseError(text, bad);
  }

  // Scheme: a letter, then letters, digits, '+', '-', '.', then ':'.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return ParseError(text, "missing protocol scheme");
      url.scheme = ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (rest.size() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) {
      url.opaque = rest;
      return url;
    }
    size_t colon = rest.find(':');
    if (colon != std::string_view::npos && colon < rest.find('/'))
      return ParseError(text, "first path segment in URL cannot contain colon");
  }

  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    url.has_authority = true;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      url.user_info = authority.substr(0, at);
      url.has_user_info = true;
      authority = authority.substr(at + 1);
    }
    if (std::string bad = CheckHost(authority); !bad.empty()) return ParseError(text, bad);
    url.host = authority;
  }
  if (std::string bad = BadEscape(rest); !bad.empty()) return ParseError(text, bad);
  url.path = rest;
  return url;
}

Url ResolveReference(const Url& base, const Url& ref) {
  Url out = ref;
  if (ref.scheme.empty()) out.scheme = base.scheme;
  if (!ref.scheme.empty() || ref.has_authority || ref.has_user_info) {
    if (ref.opaque.empty()) out.path = ResolvePath(ref.path, "");
    return out;
  }
  if (!ref.opaque.empty()) {
    out.user_info.clear();
    out.has_user_info = false;
    out.host.clear();
    out.has_authority = false;
    out.path.clear();
    return out;
  }
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    out.raw_query = base.raw_query;
    out.force_query = base.force_query;
    if (!ref.has_fragment) {
      out.fragment = base.fragment;
      out.has_fragment = base.has_fragment;
    }
  }
  out.host = base.host;
  out.has_authority = base.has_authority;
  out.user_info = base.user_info;
  out.has_user_info = base.has_user_info;
  out.path = ResolvePath(base.path, ref.path);
  return out;
}

}  // namespace ostrel::sdk
