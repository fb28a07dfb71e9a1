/*
 * Writes JSON text and binds parsed JSON to C++ values. Writer appends to one string, and
 * Separate, run before a key or value, places the commas from a stack of open containers. Reading
 * goes through Parse, which checks depth and repairs UTF-8 before nlohmann-json sees the text;
 * ObjectReader then looks up keys and the FromJson overloads convert and check the values. The
 * field being bound and the strict flag travel in thread-local state, set and restored by scope
 * objects.
 */
#include "core/pkg/runtime/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "core/pkg/runtime/text.h"

namespace ostrel::json {

namespace {

// Whether byte c can be copied as it is: printable ASCII other than the
// quote, the backslash and the three characters HTML treats specially.
constexpr bool Plain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Filled at compile time, so the scan in AppendEscaped costs one lookup per byte instead of seven
// comparisons.
struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int c = 0; c < 256; ++c) plain[c] = Plain(static_cast<unsigned char>(c));
  }
};
constexpr PlainTable kPlain;

// Copies runs of plain bytes whole; only the bytes between runs are looked
// at one by one (most texts are a single run).
void AppendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && kPlain.plain[static_cast<unsigned char>(s[run])]) ++run;
    // For "ab<c" this copies "ab", the '<' at index 2 is escaped below, and the next round starts
    // at index 3 with "c".
    out.append(s.data() + i, run - i);
    if (run == s.size()) break;
    size_t len;
    const int32_t cp = DecodeRune(s, run, len);
    // Steps past the decoded sequence before any branch continues; the loop ends only if len is at
    // least 1, for invalid bytes too.
    i = run + len;
    if (cp < 0) {
      out += "\\ufffd";
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '<': out += "\\u003c"; continue;
      case '>': out += "\\u003e"; continue;
      case '&': out += "\\u0026"; continue;
      case 0x2028: out += "\\u2028"; continue;
      case 0x2029: out += "\\u2029"; continue;
      default: break;
    }
    if (cp < 0x20) {
      out += "\\u00";
      out += kHex[cp >> 4];
      out += kHex[cp & 15];
    } else {
      out.append(s.substr(run, len));
    }
  }
  out += '"';
}

void AppendInt(std::string& out, auto v) {
  // The longest 64-bit values, INT64_MIN and UINT64_MAX, take 20 characters; to_chars adds no
  // terminating zero.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

}  // namespace

// A value right after its key needs no comma, so the flag is used up and nothing else changes.
// Otherwise a comma goes before each item but the first of the innermost container. In
// {"a":1,"b":2} the key "a" clears the first mark, 1 uses up the key flag, and "b" gets the comma.
// At the top level the stack is empty and nothing is written.
void Writer::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void Writer::BeginObject() {
  Separate();
  out_ += '{';
  first_.push_back(true);
}

void Writer::EndObject() {
  out_ += '}';
  // The enclosing container's mark was cleared when this one was opened, so popping is enough.
  // Begin and End calls must pair up: popping an empty vector is undefined.
  first_.pop_back();
}

void Writer::BeginArray() {
  Separate();
  out_ += '[';
  first_.push_back(true);
}

void Writer::EndArray() {
  out_ += ']';
  first_.pop_back();
}

void Writer::Key(std::string_view key) {
  Separate();
  AppendEscaped(out_, key);
  out_ += ':';
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  Separate();
  AppendEscaped(out_, s);
}

void Writer::Int(int64_t v) {
  Separate();
  AppendInt(out_, v);
}

void Writer::Uint(uint64_t v) {
  Separate();
  AppendInt(out_, v);
}

void Writer::Double(double v) {
  Separate();
  if (!std::isfinite(v)) {
    // Only the first bad number is kept. Writing null lets the caller carry on, and Finish reports
    // the error in place of the text.
    if (!err_) err_ = Error::New(fmt::format("json: unsupported value: {}", v));
    out_ += "null";
    return;
  }
  char buf[64];
  const double a = std::fabs(v);
  // Zero is named apart because it lies below 1e-6. So 0.000001 and 1e16 are written out in full,
  // while 1e-7 and 1e21 take an exponent.
  const bool fixed = a == 0 || (a >= 1e-6 && a < 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v, fixed ? std::chars_format::fixed : std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  if (!fixed) {
    // "1e-07" becomes "1e-7", as the usual shortest form writes it.
    const size_t n = text.size();
    // to_chars writes at least two exponent digits. Only negative exponents can have a leading
    // zero here, as positive ones start at 21.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out_.append(text.substr(0, n - 2));
      out_ += text[n - 1];
      return;
    }
  }
  out_.append(text);
}

void Writer::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
}

void Writer::Null() {
  Separate();
  out_ += "null";
}

void Writer::Raw(std::string_view text) {
  Separate();
  out_.append(text);
}

void Writer::Any(const json::Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: Null(); break;
    case Value::value_t::boolean: Bool(v.get<bool>()); break;
    case Value::value_t::number_integer: Int(v.get<int64_t>()); break;
    case Value::value_t::number_unsigned: Uint(v.get<uint64_t>()); break;
    case Value::value_t::number_float: Double(v.get<double>()); break;
    case Value::value_t::string: String(v.get_ref<const std::string&>()); break;
    // JSON has no form for binary data, so it is written as null.
    case Value::value_t::binary: Null(); break;
    case Value::value_t::array:
      BeginArray();
      for (const auto& e : v) Any(e);
      EndArray();
      break;
    case Value::value_t::object:
      BeginObject();
      for (const auto& [k, e] : v.items()) {
        Key(k);
        Any(e);
      }
      EndObject();
      break;
  }
}

Result<std::string> Writer::Finish() && {
  if (err_) return err_;
  // Moves the buffer out, which is why Finish can only be called on an rvalue; the Writer is spent
  // afterwards.
  return std::move(out_);
}

// --- parsing -----------------------------------------------------------------

std::optional<size_t> DepthExceededAt(std::string_view s) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      // Skips the escaped character, so the quote in \" does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth > 0 test keeps a stray closing bracket from wrapping the unsigned counter.
      // Bracket kinds are not matched here; that is left to the parser.
      if (--depth == 0) return std::nullopt;  // the first value ends here
    }
  }
  return std::nullopt;
}

Result<Value> Parse(std::string_view text) {
  // Tests whether an offset is present, not its value. It comes first so that no deeply nested
  // Value is ever built.
  if (DepthExceededAt(text)) return Error::New("json: exceeded max depth");
  std::string fixed;
  if (!IsValidUtf8(text)) {
    fixed = ValidUtf8(text);
    // text now views fixed, which is declared outside the block so that it lives until the parse
    // is done.
    text = fixed;
  }
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const Value::parse_error& e) {
    return Error::New(fmt::format("json: {}", e.what()));
  } catch (const std::exception& e) {
    // Catches nlohmann's other exceptions, such as out_of_range for a number like 1e999, so that
    // none leaves Parse.
    return Error::New(fmt::format("json: {}", e.what()));
  }
}

namespace detail {

Error ParseForDecode(std::string_view text, Value& v) {
  auto parsed = Parse(text);
  if (!parsed.ok()) return parsed.error();
  v = std::move(parsed).value();
  return {};
}

namespace {
// These are views, so the strings given to a FieldScope must outlive it. Being per thread, decodes
// running side by side do not mix their fields.
thread_local std::string_view t_type, t_key;
thread_local bool t_strict = false;
}  // namespace

FieldScope::FieldScope(std::string_view type, std::string_view key) : prev_type(t_type), prev_key(t_key) {
  t_type = type;
  t_key = key;
}
FieldScope::~FieldScope() {
  // Restoring the outer names lets an error raised after a nested record name the outer field
  // again.
  t_type = prev_type;
  t_key = prev_key;
}

StrictScope::StrictScope() : prev(t_strict) { t_strict = true; }
StrictScope::~StrictScope() { t_strict = prev; }

bool Strict() { return t_strict; }
std::string CurrentField() {
  if (t_key.empty()) return "value";
  return fmt::format("field {}.{}", t_type, t_key);
}

}  // namespace detail

// --- binding -----------------------------------------------------------------

const Error& ErrType() {
  // One shared object, attached as a cause by TypeError, so callers can test with Is instead of
  // comparing texts.
  static const Error e = Error::New("json: cannot unmarshal");
  return e;
}

namespace {

std::string_view KindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    default: return "value";
  }
}

}  // namespace

Error TypeError(const Value& v, std::string_view want) {
  std::string kind(KindName(v));
  // Only numbers show their value, as in "number 1.5"; string contents stay out of the error text.
  if (v.is_number()) kind += " " + v.dump();
  return Error::WithCauses(
      fmt::format("json: cannot unmarshal {} into {} of type {}", kind, detail::CurrentField(), want), {ErrType()});
}

// The strict flag is read once, here, so readers built for nested records while a StrictScope is
// alive are strict as well. The reader keeps a reference to v, which must outlive it.
ObjectReader::ObjectReader(const Value& v, std::string_view type_name)
    : v_(v), type_(type_name), strict_(detail::Strict()) {
  if (!v.is_null() && !v.is_object()) err_ = TypeError(v, type_);
}

const Value* ObjectReader::Find(std::string_view key) {
  if (!v_.is_object()) return nullptr;
  auto it = v_.find(key);
  if (it == v_.end()) {
    // Keys are sorted, so among several that differ only in case the first in byte order wins:
    // "ID" before "Id".
    for (auto i = v_.begin(); i != v_.end(); ++i) {
      if (EqualFold(i.key(), key)) {
        it = i;
        break;
      }
    }
  }
  if (it == v_.end()) return nullptr;
  // Recorded before the null check, so a key holding null still counts as known. It is the input's
  // spelling that is kept, as a view into v_.
  if (strict_) used_.push_back(it.key());
  if (it->is_null()) return nullptr;
  return &*it;
}

Error ObjectReader::Finish() const {
  if (err_) return err_;
  if (strict_ && v_.is_object()) {
    for (auto it = v_.begin(); it != v_.end(); ++it) {
      bool known = false;
      // With both "id" and "ID" in the input, Field("id") records only "id", so a strict reader
      // reports "ID" as unknown.
      for (std::string_view u : used_) known = known || u == it.key();
      if (!known) return Error::New(fmt::format("json: unknown field \"{}\"", it.key()));
    }
  }
  return {};
}

Error FromJson(const Value& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return TypeError(v, "bool");
  out = v.get<bool>();
  return {};
}

namespace {

template <typename I>
Error ReadInteger(const Value& v, I& out, std::string_view want) {
  if (v.is_null()) return {};
  // Must come before the signed branch, because is_number_integer is also true for unsigned
  // values: 18446744073709551615 read as int64_t would turn into -1.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) return TypeError(v, want);
    out = static_cast<I>(u);
    return {};
  }
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (i < std::numeric_limits<I>::min() || i > std::numeric_limits<I>::max()) return TypeError(v, want);
    out = static_cast<I>(i);
    return {};
  }
  // Floats end up here whatever their value, so 1e3 is refused although it is whole.
  return TypeError(v, want);
}

}  // namespace

Error FromJson(const Value& v, int32_t& out) { return ReadInteger(v, out, "int32"); }
Error FromJson(const Value& v, int64_t& out) { return ReadInteger(v, out, "int64"); }

Error FromJson(const Value& v, double& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return TypeError(v, "float64");
  // Integers are accepted too, but beyond 2^53 they may round: 9007199254740993 becomes
  // 9007199254740992.
  out = v.get<double>();
  return {};
}

Error FromJson(const Value& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, "string");
  out = v.get_ref<const std::string&>();  // no temporary copy: bodies carry passwords
  return {};
}

Error FromJson(const Value& v, Value& out) {
  // Unlike the other overloads this one copies null. ObjectReader::Field never passes null on, so
  // that happens for a top-level value or a list element.
  out = v;
  return {};
}

Error FromJson(const Value& v, Time& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, "time");
  auto t = Time::ParseRfc3339(v.get_ref<const std::string&>());
  if (!t.ok()) return t.error();
  out = *t;
  return {};
}

}  // namespace ostrel::json
