/*
 * Converts C++ values into PostgreSQL statement parameters and the server's text results back into
 * C++ values. Args collects values and format codes in two parallel lists, from which the arrays
 * for libpq are built. In the other direction a RowReader steps through one row: a typed Scan
 * fetches the next cell through Next, checks the column type and NULL, and passes the text to a
 * parser such as ParseTimestamp or DecodeTextArray. Those parsers return an error instead of a
 * partial value, and the reader stores it together with the column's number and name.
 */
#include "server/internal/store/pg/codec.h"

#include <charconv>
#include <cstdio>

#include "core/pkg/runtime/text.h"
#include "server/internal/store/pg/errors.h"

namespace ostrel::store::pg {
namespace {

// Type OIDs of the built-in types we decode (stable across server versions).
constexpr Oid kBool = 16, kBytea = 17, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kOid = 26,
              kJson = 114, kInet = 869, kBpchar = 1042, kVarchar = 1043, kTimestamp = 1114, kTimestamptz = 1184,
              kTextArray = 1009, kVarcharArray = 1015, kUuid = 2950, kJsonb = 3802, kUnknown = 705;

// Returns -1 for anything but a hex digit; callers test both halves of a byte before combining
// them.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Succeeds only if the whole text is a number that fits T, so "", "12a" and, for int32_t,
// "2147483648" fail. Go by the return value: for "12a" out has already been set to 12.
template <typename T>
bool ParseInt(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Used for error messages only; a type without a case here shows up by its number.
std::string TypeName(Oid t) {
  switch (t) {
    case kBool: return "boolean";
    case kBytea: return "bytea";
    case kInt8: return "bigint";
    case kInt2: return "smallint";
    case kInt4: return "integer";
    case kText: return "text";
    case kJson: return "json";
    case kJsonb: return "jsonb";
    case kInet: return "inet";
    case kTimestamptz: return "timestamptz";
    case kTextArray: return "text[]";
    case kUuid: return "uuid";
    default: return "type " + std::to_string(t);
  }
}

}  // namespace

std::string UuidToString(const Uuid& u) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping: 32 digits and 4 dashes, 36
    // characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[u[i] >> 4]);
    s.push_back(kHex[u[i] & 15]);
  }
  return s;
}

Result<Uuid> ParseUuid(std::string_view text) {
  Uuid u{};
  // The length check keeps the loop's reads in range: 16 digit pairs and 4 dashes use up exactly
  // 36 characters.
  if (text.size() != 36) return Error::New("invalid uuid " + Quote(text));
  size_t j = 0;
  for (int i = 0; i < 16; ++i) {
    // j counts characters, not bytes: four bytes bring it to 8, the dash moves it to 9, and two
    // more bytes bring it to 13. A dash anywhere else fails as a hex digit.
    if (j == 8 || j == 13 || j == 18 || j == 23) {
      if (text[j] != '-') return Error::New("invalid uuid " + Quote(text));
      ++j;
    }
    int hi = HexValue(text[j]), lo = HexValue(text[j + 1]);
    if (hi < 0 || lo < 0) return Error::New("invalid uuid " + Quote(text));
    u[i] = static_cast<uint8_t>(hi << 4 | lo);
    j += 2;
  }
  return u;
}

// ---- Args ----

Args& Args::Add(std::string v, int format) {
  // Both lists grow together, as in Null, because Check and the libpq arrays match them by index.
  values_.emplace_back(std::move(v));
  formats_.push_back(format);
  return *this;
}

Args& Args::Null() {
  values_.emplace_back(std::nullopt);
  formats_.push_back(0);
  return *this;
}

Args& Args::Int64(int64_t v) { return Add(std::to_string(v), 0); }
Args& Args::Int32(int32_t v) { return Add(std::to_string(v), 0); }
Args& Args::Bool(bool v) { return Add(v ? "t" : "f", 0); }
Args& Args::Text(std::string_view v) { return Add(std::string(v), 0); }
// Format 1 marks the value as binary, which also exempts it from the NUL search in Check.
Args& Args::Bytes(std::string_view v) { return v.empty() ? Null() : Add(std::string(v), 1); }
Args& Args::Json(std::string_view v) { return v.empty() ? Null() : Add(std::string(v), 0); }
Args& Args::Time(const ostrel::Time& v) { return Add(FormatTimestamp(v), 0); }

Args& Args::Inet(std::string_view ip) {
  size_t zone = ip.find('%');
  if (zone != std::string_view::npos) {
    // The mask is looked for after the zone so that it survives: "fe80::1%eth0/64" becomes
    // "fe80::1/64".
    size_t mask = ip.find('/', zone);
    std::string s(ip.substr(0, zone));
    if (mask != std::string_view::npos) s.append(ip.substr(mask));
    return Add(std::move(s), 0);
  }
  return Add(std::string(ip), 0);
}

Args& Args::TextArray(const std::vector<std::string>& v) { return Add(EncodeTextArray(v), 0); }
Args& Args::Uuid(const pg::Uuid& v) { return Add(UuidToString(v), 0); }

Error Args::Check() const {
  for (size_t i = 0; i < values_.size(); ++i) {
    // NULLs and binary values are skipped. The number in the message is i + 1 since parameters
    // count from $1.
    if (formats_[i] == 0 && values_[i] && values_[i]->find('\0') != std::string::npos) {
      return Error::Wrap("parameter $" + std::to_string(i + 1), ErrNulInText());
    }
  }
  return {};
}

// The pointers lead into the strings held by values_. Adding a parameter can reallocate that list
// and move short strings, which leaves earlier pointers dangling. An empty text gives a pointer to
// "", which keeps it distinct from NULL.
std::vector<const char*> Args::ValuePointers() const {
  std::vector<const char*> p;
  p.reserve(values_.size());
  for (const auto& v : values_) p.push_back(v ? v->c_str() : nullptr);
  return p;
}

// libpq uses the lengths for binary parameters only; it ignores them for text and NULL, so 0 will
// do for the latter.
std::vector<int> Args::Lengths() const {
  std::vector<int> l;
  l.reserve(values_.size());
  for (const auto& v : values_) l.push_back(v ? static_cast<int>(v->size()) : 0);
  return l;
}

// ---- RowReader ----

void RowReader::Fail(int col, std::string why) {
  if (err_) return;
  // A Scan past the end reports col equal to Columns(), for which there is no name to look up.
  const char* name = col < Columns() ? PQfname(res_, col) : nullptr;
  err_ =
      Error::New("scanning column " + std::to_string(col) + (name ? std::string(" (") + name + ")" : "") + ": " + why);
}

// On failure type and is_null are left unset, so callers must test err_ before reading them. For a
// NULL cell libpq hands back an empty string, which makes is_null the only way to tell it from
// empty text.
const char* RowReader::Next(Oid* type, bool* is_null) {
  if (err_) return nullptr;
  if (col_ >= Columns()) {
    Fail(col_, "more scan targets than the " + std::to_string(Columns()) + " result columns");
    return nullptr;
  }
  // The position advances before the value is checked, which is why the Scan methods find their
  // own column at col_ - 1.
  int c = col_++;
  *type = PQftype(res_, c);
  *is_null = PQgetisnull(res_, row_, c);
  return PQgetvalue(res_, row_, c);
}

RowReader& RowReader::Scan(int64_t& out) {
  Oid t;
  bool null;
  const char* v = Next(&t, &null);
  if (err_) return *this;
  int c = col_ - 1;
  // oid is accepted here but not by the 32-bit Scan: it is unsigned and reaches 4294967295, too
  // large for int32_t.
  if (t != kInt8 && t != kInt4 && t != kInt2 && t != kOid)
    Fail(c, "cannot read " + TypeName(t) + " as an integer");
  else if (null)
    Fail(c, "cannot read NULL into a non-optional integer");
  else if (!ParseInt(v, out))
    Fail(c, "invalid integer " + Quote(v));
  return *this;
}

RowReader& RowReader::Scan(int32_t& out) {
  Oid t;
  bool null;
  const char* v = Next(&t, &null);
  if (err_) return *this;
  int c = col_ - 1;
  // A bigint column is allowed and judged by its value: 2147483647 is read, 2147483648 fails in
  // ParseInt.
  if (t != kInt8 && t != kInt4 && t != kInt2)
    Fail(c, "cannot read " + TypeName(t) + " as an integer");
  else if (null)
    Fail(c, "cannot read NULL into a non-optional integer");
  else if (!ParseInt(v, out))
    Fail(c, "integer " + Quote(v) + " out of 32-bit range");
  return *this;
}

RowReader& RowReader::Scan(bool& out) {
  Oid t;
  bool null;
  const char* v = Next(&t, &null);
  if (err_) return *this;
  int c = col_ - 1;
  if (t != kBool)
    Fail(c, "cannot read " + TypeName(t) + " as a boolean");
  else if (null)
    Fail(c, "cannot read NULL into a non-optional boolean");
  else
    out = v[0] == 't';
  return *this;
}

RowReader& RowReader::Scan(std::string& out) {
  Oid t;
  bool null;
  const char* v = Next(&t, &null);
  if (err_) return *this;
  int c = col_ - 1;
  // The length comes from libpq, so the text is taken without searching for its end.
  int len = PQgetlength(res_, row_, c);
  switch (t) {
    case kBytea: {
      // The counterpart of Args::Bytes, which sends empty bytes as NULL: an empty value comes back
      // empty. A caller who must tell NULL apart scans into an optional.
      if (null) {  // like a nil byte slice
        out.clear();
        break;
      }
      auto bytes = DecodeByteaHex(std::string_view(v, len));
      if (!bytes.ok())
        Fail(c, bytes.error().Text());
      else
        out = std::move(*bytes);
      break;
    }
    case kText:
    case kVarchar:
    case kBpchar:
    case kName:
    case kJson:
    case kJsonb:
    case kInet:
    case kUuid:
    case kUnknown:
      if (null)
        Fail(c, "cannot read NULL into a non-optional text");
      else
        out.assign(v, len);
      break;
    default: Fail(c, "cannot read " + TypeName(t) + " as text");
  }
  return *this;
}

RowReader& RowReader::Scan(ostrel::Time& out) {
  Oid t;
  bool null;
  const char* v = Next(&t, &null);
  if (err_) return *this;
  int c = col_ - 1;
  // A timestamp without time zone is refused as well, since its text has no offset and
  // ParseTimestamp needs one.
  if (t != kTimestamptz) {
    Fail(c, "cannot read " + TypeName(t) + " as a time");
  } else if (null) {
    Fail(c, "cannot read NULL into a non-optional time");
  } else {
    auto parsed = ParseTimestamp(v);
    if (!parsed.ok())
      Fail(c, parsed.error().Text());
    else
      out = *parsed;
  }
  return *this;
}

RowReader& RowReader::Scan(std::vector<std::string>& out) {
  Oid t;
  bool null;
  const char* v = Next(&t, &null);
  if (err_) return *this;
  int c = col_ - 1;
  if (t != kTextArray && t != kVarcharArray) {
    Fail(c, "cannot read " + TypeName(t) + " as a text list");
  } else if (null) {
    Fail(c, "cannot read NULL into a non-optional text list");
  } else {
    // out is assigned only after the entire list has been decoded, so a failure leaves the
    // caller's old value untouched.
    auto list = DecodeTextArray(v);
    if (!list.ok())
      Fail(c, list.error().Text());
    else
      out = std::move(*list);
  }
  return *this;
}

RowReader& RowReader::Scan(pg::Uuid& out) {
  Oid t;
  bool null;
  const char* v = Next(&t, &null);
  if (err_) return *this;
  int c = col_ - 1;
  if (t != kUuid) {
    Fail(c, "cannot read " + TypeName(t) + " as a uuid");
  } else if (null) {
    Fail(c, "cannot read NULL into a non-optional uuid");
  } else {
    auto u = ParseUuid(v);
    if (!u.ok())
      Fail(c, u.error().Text());
    else
      out = *u;
  }
  return *this;
}

// Doesn't look at the column type, so it also serves types the typed Scans refuse. Running past
// the last column is its one way to fail.
RowReader& RowReader::ScanText(std::optional<std::string>& out) {
  Oid t;
  bool null;
  const char* v = Next(&t, &null);
  if (err_) return *this;
  if (null)
    out.reset();
  else
    out.emplace(v, PQgetlength(res_, row_, col_ - 1));
  return *this;
}

Error RowReader::Finish() const {
  if (err_) return err_;
  // Catches a query and its scan code drifting apart: three Scans over four columns report "read 3
  // of 4 columns".
  if (col_ != Columns())
    return Error::New("scanning row: read " + std::to_string(col_) + " of " + std::to_string(Columns()) + " columns");
  return {};
}

// ---- Rows ----

std::string Rows::CommandTag() const { return res_ ? PQcmdStatus(res_.get()) : ""; }

int64_t Rows::RowsAffected() const {
  if (!res_) return 0;
  int64_t n = 0;
  // libpq returns an empty string for commands without a row count; ParseInt rejects it and the
  // result is 0.
  return ParseInt(std::string_view(PQcmdTuples(res_.get())), n) ? n : 0;
}

// ---- text codecs ----

std::string FormatTimestamp(const ostrel::Time& t) {
  // Converted to UTC first because the format below ends in a fixed Z.
  Time::Civil c = t.UTC().ToCivil();
  char buf[48];
  // Integer division cuts the nanoseconds: 999999999 becomes .999999 and never carries into the
  // next second.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", c.year, c.month, c.day, c.hour, c.minute,
                c.second, t.Nanos() / 1000);
  return buf;
}

// "2006-01-02 15:04:05[.ffffff]+00[:00[:00]]", DateStyle ISO.
Result<ostrel::Time> ParseTimestamp(std::string_view s) {
  auto fail = [&] { return Error::New("cannot decode timestamptz " + Quote(s)); };
  // Reads exactly len digits at a fixed place; signs, blanks and input that ends too early make it
  // fail.
  auto num = [&](size_t at, size_t len, int& out) {
    if (at + len > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, sec;
  // 22 is the shortest valid form, 19 characters of date and time plus "+00", and testing it first
  // keeps the fixed index reads in range. "infinity" is too short, and a five-digit year fails at
  // the first dash.
  if (s.size() < 22 || !num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) || s[10] != ' ' ||
      !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' || !num(17, 2, sec))
    return fail();
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are consumed but don't count, which keeps nanos below one second.
      if (digits < 9) nanos = nanos * 10 + (s[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return fail();
    // Scales the fraction to nanoseconds: ".25" gives 25, and seven more factors of ten make
    // 250000000.
    for (int k = digits; k < 9; ++k) nanos *= 10;
  }
  if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return fail();
  int sign = s[i] == '-' ? -1 : 1;
  ++i;
  // Minutes and seconds of the offset are optional and stay 0 when absent, as in "+00".
  int oh = 0, om = 0, os = 0;
  if (!num(i, 2, oh)) return fail();
  i += 2;
  if (i < s.size() && s[i] == ':') {
    if (!num(i + 1, 2, om)) return fail();
    i += 3;
    if (i < s.size() && s[i] == ':') {
      if (!num(i + 1, 2, os)) return fail();
      i += 3;
    }
  }
  if (i != s.size()) return fail();  // " BC", or anything unexpected
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return fail();
  // The sign covers all parts, so "-03:30" is -12600. The offset is then subtracted, because local
  // time east of UTC is ahead: 02:00:00+02 becomes 00:00:00 UTC.
  int64_t offset = sign * (oh * 3600 + om * 60 + os);
  int64_t unix = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
  return ostrel::Time::FromUnix(unix, nanos);
}

Result<std::string> DecodeByteaHex(std::string_view text) {
  // An even length guarantees a partner for each digit read below. A bare "\x" passes and gives an
  // empty string.
  if (text.size() < 2 || text[0] != '\\' || text[1] != 'x' || text.size() % 2 != 0)
    return Error::New("cannot decode bytea: not in hex format");
  std::string out;
  out.reserve((text.size() - 2) / 2);
  for (size_t i = 2; i < text.size(); i += 2) {
    int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return Error::New("cannot decode bytea: invalid hex digit");
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

// Quoting each element means commas, braces, blanks, empty strings and the word NULL need no
// special care; only quotes and backslashes are escaped. The single element a"b becomes {"a\"b"},
// and an empty list becomes {}.
std::string EncodeTextArray(const std::vector<std::string>& v) {
  std::string out = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('"');
    for (char c : v[i]) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

Result<std::vector<std::string>> DecodeTextArray(std::string_view s) {
  auto fail = [&](std::string_view why) { return Error::New("cannot decode text array: " + std::string(why)); };
  // Arrays whose lower bound is not 1 come with a "[0:2]=" prefix.
  if (!s.empty() && s[0] == '[') {
    // The bounds are dropped, so the elements are numbered from 0 in the result whatever the
    // array's own lower bound.
    size_t eq = s.find('=');
    if (eq == std::string_view::npos) return fail("bad dimension prefix");
    s.remove_prefix(eq + 1);
  }
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return fail("missing braces");
  std::vector<std::string> out;
  // end is the index of the closing brace, and i never moves beyond it.
  size_t i = 1, end = s.size() - 1;
  if (i == end) return out;
  // Each round reads one element, quoted or bare, and then needs either a comma or the end.
  for (;;) {
    std::string elem;
    if (i < end && s[i] == '{') return fail("multi-dimensional arrays are not supported");
    if (i < end && s[i] == '"') {
      ++i;
      for (;;) {
        if (i >= end) return fail("unterminated quoted element");
        char c = s[i++];
        if (c == '"') break;
        // The character after a backslash is taken literally, so an escaped quote does not close
        // the element.
        if (c == '\\') {
          if (i >= end) return fail("dangling escape");
          c = s[i++];
        }
        elem.push_back(c);
      }
    } else {
      size_t start = i;
      bool escaped = false;
      while (i < end && s[i] != ',') {
        if (s[i] == '\\' && i + 1 < end) {
          escaped = true;
          elem.push_back(s[i + 1]);
          i += 2;
          continue;
        }
        elem.push_back(s[i++]);
      }
      // An empty string has to be written as "", so "{a,}" and "{,a}" are refused.
      if (i == start) return fail("empty element");
      // Only a bare NULL stands for a missing value, which a list of plain strings cannot hold.
      // Quoted or escaped, it is ordinary text.
      if (!escaped && EqualFold(elem, "NULL")) return fail("NULL element");
    }
    out.push_back(std::move(elem));
    if (i == end) break;
    // Reached with another character only after a quoted element, as in {"a"b}; a bare one runs on
    // to the comma or the end.
    if (s[i] != ',') return fail("expected ','");
    ++i;
  }
  return out;
}

}  // namespace ostrel::store::pg
