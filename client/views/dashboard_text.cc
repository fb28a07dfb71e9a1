#include "client/views/dashboard_text.h"

#include <locale.h>
#include <wctype.h>

#include "core/pkg/runtime/text.h"  // DecodeRune, AppendRune

namespace ostrel::views {

namespace {

// The C.UTF-8 character classes, whatever locale the process runs in; null
// when the system lacks them, and then only ASCII letters change.
locale_t Utf8Locale() {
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
      out.append(s.substr(i, len));
      continue;
    }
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

}  // namespace ostrel::views
