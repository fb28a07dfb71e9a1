/*
 * Decodes, repairs and escapes UTF-8, and parses or formats numbers, addresses, durations and
 * lists. The functions that walk code points share one loop: DecodeRune sets len, and the caller
 * advances by it, so an invalid byte costs one step and decoding resumes at the next. Quote and
 * TerminalText use the same escape writers but differ in which code points they escape. The
 * parsers report bad input through Result, and no state is kept apart from two constant errors.
 */
#include "core/pkg/runtime/text.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace ostrel {

// Requires i < s.size(). The lead byte gives the sequence length and the top bits, and each
// continuation byte adds six more: E2 82 AC starts at 2, becomes 0x82, then 0x20AC.
int32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  int need;
  uint32_t cp, min;
  // C0 and C1 are left out because they could only start overlong forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    // A sequence cut off by the end of s is invalid, and len is still 1.
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min rejects overlong forms: E0 80 AF would decode to 0x2F, below 0x800. Surrogates and values
  // above U+10FFFF are not valid UTF-8 either.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  len = static_cast<size_t>(need) + 1;
  return static_cast<int32_t>(cp);
}

// Writes cp without validating it, so the caller must pass neither a surrogate nor a value above
// 0x10FFFF. 0x20AC becomes E2 82 AC.
void AppendRune(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0, len; i < s.size(); i += len)
    if (DecodeRune(s, i, len) < 0) return false;
  return true;
}

std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0, len; i < s.size(); i += len) {
    // Each bad byte grows from one byte to three, so out can exceed the reserved size.
    if (DecodeRune(s, i, len) < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(s.substr(i, len));
  }
  return out;
}

std::string TruncateCodePoints(std::string_view s, size_t max_points) {
  size_t points = 0, cut = 0;
  // Leaves room for the three dots: with a limit of 512, 509 code points are kept.
  const size_t keep = max_points >= 3 ? max_points - 3 : 0;
  for (size_t i = 0, len; i < s.size(); i += len) {
    DecodeRune(s, i, len);
    // Remembers the byte offset where the kept part would end. It is used only if the text proves
    // too long, so one pass is enough and a cut never splits a sequence.
    if (points == keep) cut = i;
    if (++points > max_points) return std::string(s.substr(0, cut)) + "...";
  }
  return std::string(s);
}

namespace {

// Code points that "%q" escapes although they are valid: controls, spaces
// other than U+0020, format characters, private use and noncharacters.
bool IsPrintable(uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) return false;
  if ((cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x206F)) return false;
  if (cp == 0x1680 || cp == 0x180E || cp == 0x3000 || cp == 0xFEFF) return false;
  if ((cp >= 0xE000 && cp <= 0xF8FF) || (cp >= 0xFFF0 && cp <= 0xFFFB) || cp == 0xFFFE || cp == 0xFFFF) return false;
  // The mask catches the last two code points of every plane, such as U+1FFFF.
  if ((cp & 0xFFFE) == 0xFFFE || cp >= 0xE0000) return false;
  return true;
}

// Takes a signed value so that DecodeRune's -1 counts as no control.
bool IsControl(int32_t cp) { return (cp >= 0 && cp < 0x20) || (cp >= 0x7F && cp <= 0x9F); }

// The escape of one code point that is not shown as it is.
void AppendEscape(std::string& out, uint32_t cp) {
  switch (cp) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (cp < 0x20 || cp == 0x7F) {
    out += fmt::format("\\x{:02x}", cp);
  } else if (cp < 0x10000) {
    out += fmt::format("\\u{:04x}", cp);
  } else {
    out += fmt::format("\\U{:08x}", cp);
  }
}

void AppendInvalidByte(std::string& out, char byte) {
  out += fmt::format("\\x{:02x}", static_cast<unsigned char>(byte));
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0, len; i < s.size(); i += len) {
    const int32_t cp = DecodeRune(s, i, len);
    // Only this one byte is escaped, since len is 1 here; the bytes after it are decoded afresh.
    if (cp < 0) {
      AppendInvalidByte(out, s[i]);
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (IsPrintable(static_cast<uint32_t>(cp))) {
      out.append(s.substr(i, len));
    } else {
      AppendEscape(out, static_cast<uint32_t>(cp));
    }
  }
  out += '"';
  return out;
}

bool HasControlCharacter(std::string_view s) {
  for (size_t i = 0, len; i < s.size(); i += len)
    if (IsControl(DecodeRune(s, i, len))) return true;
  return false;
}

std::string TerminalText(std::string_view s, LineBreaks breaks) {
  std::string out;
  out.reserve(s.size());
  const bool keep = breaks == LineBreaks::kKeep;
  for (size_t i = 0, len; i < s.size(); i += len) {
    const int32_t cp = DecodeRune(s, i, len);
    if (cp < 0) {
      // Invalid bytes are escaped too, because some terminals act on a lone 0x9B as a control.
      AppendInvalidByte(out, s[i]);
    } else if (keep && cp == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      // A line end written on Windows: the LF that follows ends the line.
    } else if (!IsControl(cp) || (keep && (cp == '\n' || cp == '\t'))) {
      out.append(s.substr(i, len));
    } else {
      AppendEscape(out, static_cast<uint32_t>(cp));
    }
  }
  return out;
}

// Built on first use and shared by all callers, so Error::Is can tell this failure from ErrRange.
const Error& ErrSyntax() {
  static const Error e = Error::New("invalid syntax");
  return e;
}

const Error& ErrRange() {
  static const Error e = Error::New("value out of range");
  return e;
}

Result<int64_t> ParseInt64(std::string_view s) {
  // Carries why as a cause, so callers can test the kind without comparing message text.
  auto fail = [&](const Error& why) {
    return Error::WithCauses(fmt::format("parsing {}: {}", Quote(s), why.Text()), {why});
  };
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return fail(ErrSyntax());
  uint64_t v = 0;
  bool overflow = false;
  // The negative range reaches one further, to 2^63, so the magnitude is collected unsigned.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return fail(ErrSyntax());
    const uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Tests v * 10 + d > limit without overflowing. For positive input with v =
    // 922337203685477580, a final 7 fits and an 8 does not. Scanning goes on after an overflow, so
    // a later bad character is still reported as a syntax error.
    if (v > (limit - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  if (overflow) return fail(ErrRange());
  // 2^63 does not fit in int64_t, so the minimum is returned directly instead of being negated.
  if (neg) return v == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) { return Error::New(fmt::format("address {}: {}", hp, why)); };
  const size_t last = hp.rfind(':');
  if (last == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    const size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    // The closing bracket must stand right before the last colon. In "[::1]:80:90" another colon
    // follows it; in "[::1]x:80" something else does.
    if (end + 1 != last) {
      if (hp[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = hp.substr(1, end - 1);
    // The bracket searches below start past the opening and closing brackets already accepted, so
    // they find only stray ones.
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, last);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (hp.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  // The port is passed on unchecked: it may be empty or not a number.
  return std::pair{std::string(host), std::string(hp.substr(last + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const double secs = static_cast<double>(d.count()) / 1e9;
  // Rounding comes before the sign test, so -400 ms gives "0s" and not "-0s".
  long long total = std::llround(secs);
  std::string sign;
  if (total < 0) {
    sign = "-";
    total = -total;
  }
  // Hours are not folded into days: 90061 seconds gives 25h1m1s.
  const long long h = total / 3600, m = total / 60 % 60, s = total % 60;
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, h, m, s);
  if (m > 0) return fmt::format("{}{}m{}s", sign, m, s);
  return fmt::format("{}{}s", sign, s);
}

// The result is a view into s and lives no longer than its characters; blank input gives an empty
// view.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool ListHasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    // Whole items are compared, so "upgrades" does not match "upgrade". Without a comma, substr
    // takes the rest of the list.
    if (EqualFold(TrimSpace(list.substr(0, comma)), token)) return true;
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return false;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::string HexLower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // unsigned char keeps bytes from 0x80 up from becoming negative indexes: 0xAF gives "af".
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace ostrel
