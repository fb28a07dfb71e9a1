/*
 * Converts instants, held as Unix seconds plus nanoseconds, to and from calendar dates, RFC 3339
 * text and the system clock. Results are built through FromUnix, which carries nanoseconds into
 * seconds, so a stored nanosecond count stays within 0 to 999999999 and the formatters and
 * comparisons can rely on it. Writing goes from ToCivil, which adds the offset and calls
 * CivilFromDays, to DateTime and Zone. Parsing runs the other way, through DaysFromCivil, and
 * takes the offset off again.
 */
#include "core/pkg/runtime/time.h"

#include <fmt/format.h>

#include <ctime>
#include <limits>

namespace ostrel {

// Years are counted from 1 March, so a leap day is the last day of its year and shifts no later
// month. 2000-03-01 gives era 5 with yoe and doy 0, so 5 * 146097 - 719468 = 11017.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are moved down first: year -1 gives era -1
  // and yoe 399, which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last day of an era, 146096, becomes 146096
  // - 100 + 4 - 1 = 145999 and gives year 399 rather than 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

int32_t LocalOffsetAt(int64_t unix_sec) {
  time_t t = static_cast<time_t>(unix_sec);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// The remainder keeps the sign of nsec, so a negative one borrows a second: sec 5 with nsec -1
// becomes 4 and 999999999.
Time Time::FromUnix(int64_t sec, int64_t nsec, int32_t offset_s) {
  sec += nsec / 1000000000;
  nsec %= 1000000000;
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.offset_ = offset_s;
  return t;
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(ns / 1000000000, ns % 1000000000);
}

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()); }

Time Time::Local() const { return FromUnix(sec_, nsec_, LocalOffsetAt(sec_)); }

// Seconds and remainder are added apart, so the nanosecond sum stays between -999999999 and
// 1999999998 for FromUnix to carry.
Time Time::Add(std::chrono::nanoseconds d) const {
  int64_t n = d.count();
  return FromUnix(sec_ + n / 1000000000, nsec_ + n % 1000000000, offset_);
}

std::chrono::nanoseconds Time::Sub(const Time& other) const {
  using L = std::numeric_limits<int64_t>;
  const int64_t ds = sec_ - other.sec_;  // both within years 1..9999 in practice
  const int64_t dn = static_cast<int64_t>(nsec_) - other.nsec_;
  // The bound stops one second short of the limit, since dn can still add almost a second: a ds of
  // 9223372035 is multiplied, 9223372036 saturates.
  if (ds > L::max() / 1000000000 - 1) return std::chrono::nanoseconds(L::max());
  if (ds < L::min() / 1000000000 + 1) return std::chrono::nanoseconds(L::min());
  return std::chrono::nanoseconds(ds * 1000000000 + dn);
}

Time::Civil Time::ToCivil() const {
  const int64_t local = sec_ + offset_;
  int64_t days = local / 86400;
  int64_t rem = local % 86400;
  // One second before 1970 is day 0 with rem -1, which becomes day -1 at 86399, or 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  return Civil{static_cast<int>(y),
               static_cast<int>(m),
               static_cast<int>(d),
               static_cast<int>(rem / 3600),
               static_cast<int>(rem / 60 % 60),
               static_cast<int>(rem % 60)};
}

namespace {

// Writes v as exactly width decimal digits at out (callers keep v in range);
// times are formatted on every API answer, so this avoids fmt's parsing.
void PutDigits(char* out, int64_t v, int width) {
  for (int i = width - 1; i >= 0; --i, v /= 10) out[i] = static_cast<char>('0' + v % 10);
}

std::string Zone(int32_t offset) {
  if (offset == 0) return "Z";
  int32_t a = offset < 0 ? -offset : offset;
  std::string out = "+00:00";
  out[0] = offset < 0 ? '-' : '+';
  PutDigits(&out[1], a / 3600 % 100, 2);
  PutDigits(&out[4], a / 60 % 60, 2);
  return out;
}

std::string DateTime(const Time::Civil& c) {
  // PutDigits writes no sign and exactly four digits here, so other years go through fmt.
  if (c.year < 0 || c.year > 9999) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  }
  std::string out = "0000-00-00T00:00:00";
  PutDigits(&out[0], c.year, 4);
  PutDigits(&out[5], c.month, 2);
  PutDigits(&out[8], c.day, 2);
  PutDigits(&out[11], c.hour, 2);
  PutDigits(&out[14], c.minute, 2);
  PutDigits(&out[17], c.second, 2);
  return out;
}

}  // namespace

std::string Time::Rfc3339() const { return DateTime(ToCivil()) + Zone(offset_); }

std::string Time::Rfc3339Nano() const {
  std::string out = DateTime(ToCivil());
  if (nsec_ != 0) {
    char frac[9];
    PutDigits(frac, nsec_, 9);
    // nsec_ is not zero, so some digit stops the loop: 120000000 is cut to two digits, "12".
    size_t n = 9;
    while (frac[n - 1] == '0') --n;
    out += '.';
    out.append(frac, n);
  }
  return out + Zone(offset_);
}

std::string Time::UtcDateTime() const {
  Civil c = UTC().ToCivil();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

namespace {

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

Result<Time> Time::ParseRfc3339(std::string_view s) {
  auto bad = [&] { return Error::New(fmt::format("parsing time \"{}\": not RFC 3339", s)); };
  int y, mo, d, h, mi, se;
  // The length test comes before any direct index: 19 characters of date and time and at least one
  // of zone.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se))
    return bad();
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Digits accepts no sign, so hours, minutes and seconds need no lower bound. A leap second, 60,
  // is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] + (mo == 2 && LeapYear(y)) || h > 23 || mi > 59 || se > 59)
    return bad();
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are dropped, as scale has reached 0 by then; "5" alone gives
      // 500000000.
      nsec += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  int64_t sec = days * 86400 + h * 3600 + mi * 60 + se - offset;
  return FromUnix(sec, nsec, offset);
}

}  // namespace ostrel
