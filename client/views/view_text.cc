/*
 * Changes the case of UTF-8 text and trims it, one decoded code point at a time. Both case
 * functions pass their mapping to MapRunes and share one locale object. Trimming uses a fixed set
 * of blanks instead and needs no locale.
 */
#include "client/views/view_text.h"

#include <locale.h>
#include <wctype.h>

#include "core/pkg/runtime/text.h"  // DecodeRune, AppendRune

namespace ostrel::views {

namespace {

// The C.UTF-8 character classes, whatever locale the process runs in; null
// when the system lacks them, and then only ASCII letters change.
locale_t Utf8Locale() {
  // Created on first use, which C++ makes thread-safe, and kept for the life of the process.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

template <typename Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0, len; i < s.size(); i += len) {
    const int32_t cp = DecodeRune(s, i, len);
    if (cp < 0) {
      // Bytes that do not decode are copied as they are, and len still moves the loop past them.
      out.append(s.substr(i, len));
      continue;
    }
    // One code point in gives one out, so "ß" cannot become "SS", though the byte length may
    // change.
    AppendRune(out, static_cast<uint32_t>(map(static_cast<wint_t>(cp))));
  }
  return out;
}

}  // namespace

std::string UnicodeToLower(std::string_view s) {
  const locale_t loc = Utf8Locale();
  return MapRunes(s, [loc](wint_t c) -> wint_t {
    if (loc != static_cast<locale_t>(0)) return towlower_l(c, loc);
    return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
  });
}

std::string UnicodeToUpper(std::string_view s) {
  const locale_t loc = Utf8Locale();
  return MapRunes(s, [loc](wint_t c) -> wint_t {
    if (loc != static_cast<locale_t>(0)) return towupper_l(c, loc);
    return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
  });
}

bool IsUnicodeSpace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t begin = 0, len = 0;
  while (begin < s.size()) {
    const int32_t cp = DecodeRune(s, begin, len);
    if (cp < 0 || !IsUnicodeSpace(static_cast<char32_t>(cp))) break;
    begin += len;
  }
  // end moves past each code point that is not blank, so inner blanks stay: "a b " ends at 3. Text
  // of blanks alone gives an empty view.
  size_t end = begin;
  for (size_t i = begin; i < s.size(); i += len) {
    const int32_t cp = DecodeRune(s, i, len);
    if (cp < 0 || !IsUnicodeSpace(static_cast<char32_t>(cp))) end = i + len;
  }
  return s.substr(begin, end - begin);
}

}  // namespace ostrel::views
