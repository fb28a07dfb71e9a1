// Small text helpers shared by both programs: quoting, escaping for a
// terminal, strict integer parsing, host:port handling, duration text and
// UTF-8 repair.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/pkg/runtime/error.h"

namespace ostrel {

// A double-quoted, escaped form of s: the "%q" verb of the message formats.
std::string Quote(std::string_view s);

// Whether s holds a control character: C0 (U+0000-U+001F), DEL (U+007F) or
// C1 (U+0080-U+009F, written in UTF-8).
bool HasControlCharacter(std::string_view s);

// What TerminalText does with the line breaks of a text.
enum class LineBreaks {
  kEscape,  // one-line texts: names, errors, messages
  kKeep,    // texts meant to span lines: line feeds and tabs stay, CR LF becomes LF
};

// A text from outside (a server, an update site) made inert for a terminal:
// every control character and every byte that is not UTF-8 is written as an
// escape ("\x1b", "\r", "\u009b", "\xff", as Quote writes them), so that
// nothing in s can move the cursor, clear the screen, ring the bell or set
// the window's title. Everything else, backslashes included, stays as it is.
std::string TerminalText(std::string_view s, LineBreaks breaks = LineBreaks::kEscape);

// Identities of the integer parser's two failures.
const Error& ErrSyntax();  // "invalid syntax"
const Error& ErrRange();   // "value out of range"

// Optional '+' or '-', then ASCII digits only; no blanks; range-checked.
// Errors read `parsing "<s>": invalid syntax` or `...: value out of range`.
Result<int64_t> ParseInt64(std::string_view s);

// Splits "host:port", "[v6]:port"; mirrors the usual Go-style rules and texts
// ("address x: missing port in address", "too many colons in address", ...).
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// "[host]:port" when host contains ':', else "host:port".
std::string JoinHostPort(std::string_view host, std::string_view port);

// Whole-second duration text: "0s", "45s", "2m0s", "1h0m5s" (halves rounded
// away from zero; leading zero units left out, inner ones kept).
std::string FormatDuration(std::chrono::nanoseconds d);

std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);                 // ASCII only
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
bool Contains(std::string_view s, std::string_view part);
// Whether a comma-separated list (an HTTP header's value) holds token,
// ASCII case-insensitive, spaces around items ignored.
bool ListHasToken(std::string_view list, std::string_view token);
std::string HexLower(std::string_view bytes);

// Replaces each invalid UTF-8 byte with U+FFFD.
std::string ValidUtf8(std::string_view s);
bool IsValidUtf8(std::string_view s);
// Cuts s to at most max_points code points: longer texts keep their first
// max_points - 3 code points followed by "...".
std::string TruncateCodePoints(std::string_view s, size_t max_points);

// Decodes one UTF-8 sequence at s[i]; returns the code point and sets len, or
// returns -1 (len 1) for an invalid byte.
int32_t DecodeRune(std::string_view s, size_t i, size_t& len);
void AppendRune(std::string& out, uint32_t cp);

}  // namespace ostrel
