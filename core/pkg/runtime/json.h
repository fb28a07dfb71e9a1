// The server's JSON rules, for both directions.
//
// Writing: records write their fields in declared order through Writer;
// generic maps (nlohmann::json objects, std::map) are written with keys in
// ascending byte order; '<', '>' and '&' in strings become \u003c, \u003e and
// \u0026; invalid UTF-8 becomes U+FFFD; floats take their shortest form;
// NaN and infinities make Finish() fail.
//
// Reading: text is parsed with nlohmann-json, then bound field by field:
// a key matches exactly first, else ignoring ASCII letter case; unknown keys
// are ignored (unless the reader is strict); null leaves a field unchanged;
// a value of the wrong JSON type (including 1.5 or 1e3 for an integer, or an
// out-of-range integer) is an error, reported after the other fields were
// filled.
//
// A type joins in by declaring, in its own namespace,
//   void ToJson(json::Writer&, const T&);
//   Error FromJson(const json::Value&, T&);
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/runtime/error.h"
#include "core/pkg/runtime/time.h"

namespace ostrel::json {

using Value = nlohmann::json;  // objects keep keys sorted

class Writer {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();
  void Any(const json::Value& v);
  // Text that is already valid JSON, written as it is.
  void Raw(std::string_view text);

  template <typename T>
  Writer& Field(std::string_view key, const T& v);
  // Leaves the key out for false, 0, "", an absent optional, an empty list or map.
  template <typename T>
  Writer& FieldOmitEmpty(std::string_view key, const T& v);

  // The text written, or an error for NaN or infinity.
  Result<std::string> Finish() &&;

 private:
  void Separate();
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool after_key_ = false;
  Error err_;
};

// Encodes any writable value.
template <typename T>
Result<std::string> Encode(const T& v);

// The deepest nesting accepted from outside text, by Parse and by every other
// reader of such text. Copying, comparing and encoding a Value recurse once
// per level, so the bound keeps them far from the end of any thread's stack.
inline constexpr size_t kMaxDepth = 1000;

// The byte offset of the bracket that opens a level deeper than kMaxDepth in
// the first value of text (strings skipped); nullopt when there is none.
std::optional<size_t> DepthExceededAt(std::string_view text);

// Parses text (invalid UTF-8 replaced by U+FFFD). Nesting deeper than
// kMaxDepth is "json: exceeded max depth".
Result<Value> Parse(std::string_view text);

// Binds the fields of one JSON object. Inside DecodeStrict it also refuses
// keys that no Field call asked for.
class ObjectReader {
 public:
  // A null value reads nothing; a value that is not an object is an error.
  ObjectReader(const Value& v, std::string_view type_name);

  template <typename T>
  ObjectReader& Field(std::string_view key, T& out);

  // The first error met, or for a strict reader the first unknown key.
  Error Finish() const;

 private:
  const Value* Find(std::string_view key);
  const Value& v_;
  std::string type_;
  bool strict_;
  std::vector<std::string_view> used_;
  Error err_;
};

// Binds text to a value: a syntax error leaves out untouched.
template <typename T>
Error Decode(std::string_view text, T& out);
// As Decode, refusing unknown object keys at the top level.
template <typename T>
Error DecodeStrict(std::string_view text, T& out);

// Identity of every "json: cannot unmarshal ..." error.
const Error& ErrType();
// "json: cannot unmarshal <kind> into field <Type.key> of type <want>" (the
// field is the one being bound by the innermost ObjectReader, if any).
Error TypeError(const Value& v, std::string_view want);

// --- writers for plain types -------------------------------------------------

inline void ToJson(Writer& w, bool v) { w.Bool(v); }
inline void ToJson(Writer& w, int32_t v) { w.Int(v); }
inline void ToJson(Writer& w, int64_t v) { w.Int(v); }
inline void ToJson(Writer& w, uint64_t v) { w.Uint(v); }
inline void ToJson(Writer& w, double v) { w.Double(v); }
inline void ToJson(Writer& w, std::string_view v) { w.String(v); }
inline void ToJson(Writer& w, const std::string& v) { w.String(v); }
inline void ToJson(Writer& w, const char* v) { w.String(v); }
inline void ToJson(Writer& w, const Value& v) { w.Any(v); }
inline void ToJson(Writer& w, const Time& t) { w.String(t.Rfc3339Nano()); }

template <typename T>
void ToJson(Writer& w, const std::optional<T>& v) {
  if (v)
    ToJson(w, *v);
  else
    w.Null();
}
template <typename T>
void ToJson(Writer& w, const std::vector<T>& v) {
  w.BeginArray();
  for (const T& e : v) ToJson(w, e);
  w.EndArray();
}
template <typename T>
void ToJson(Writer& w, const std::map<std::string, T, std::less<>>& m) {
  w.BeginObject();
  for (const auto& [k, e] : m) {
    w.Key(k);
    ToJson(w, e);
  }
  w.EndObject();
}
template <typename T>
void ToJson(Writer& w, const std::map<std::string, T>& m) {
  w.BeginObject();
  for (const auto& [k, e] : m) {
    w.Key(k);
    ToJson(w, e);
  }
  w.EndObject();
}

template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, Time>) {
    return false;  // a struct is never empty
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.is_null() || ((v.is_object() || v.is_array() || v.is_string()) && v.empty()) ||
           (v.is_string() && v.template get_ref<const std::string&>().empty());
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

template <typename T>
Writer& Writer::Field(std::string_view key, const T& v) {
  Key(key);
  ToJson(*this, v);
  return *this;
}

template <typename T>
Writer& Writer::FieldOmitEmpty(std::string_view key, const T& v) {
  if (!IsEmpty(v)) Field(key, v);
  return *this;
}

template <typename T>
Result<std::string> Encode(const T& v) {
  Writer w;
  ToJson(w, v);
  return std::move(w).Finish();
}

// --- readers for plain types -------------------------------------------------

Error FromJson(const Value& v, bool& out);
Error FromJson(const Value& v, int32_t& out);
Error FromJson(const Value& v, int64_t& out);
Error FromJson(const Value& v, double& out);
Error FromJson(const Value& v, std::string& out);
Error FromJson(const Value& v, Value& out);
Error FromJson(const Value& v, Time& out);

template <typename T>
Error FromJson(const Value& v, std::optional<T>& out) {
  if (v.is_null()) return {};
  T tmp = out ? *out : T{};
  Error err = FromJson(v, tmp);
  out = std::move(tmp);
  return err;
}

template <typename T>
Error FromJson(const Value& v, std::vector<T>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return TypeError(v, "array");
  std::vector<T> tmp;
  tmp.reserve(v.size());
  Error first;
  for (const Value& e : v) {
    T item{};
    if (Error err = FromJson(e, item); err && !first) first = err;
    tmp.push_back(std::move(item));
  }
  out = std::move(tmp);
  return first;
}

template <typename T, typename C>
Error FromJson(const Value& v, std::map<std::string, T, C>& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(v, "object");
  Error first;
  for (const auto& [k, e] : v.items()) {
    T item{};
    if (Error err = FromJson(e, item); err && !first) first = err;
    out[k] = std::move(item);
  }
  return first;
}

namespace detail {
// The field being bound, for error texts; set around each Field call.
struct FieldScope {
  FieldScope(std::string_view type, std::string_view key);
  ~FieldScope();
  std::string_view prev_type, prev_key;
};
Error ParseForDecode(std::string_view text, Value& v);
struct StrictScope {
  StrictScope();
  ~StrictScope();
  bool prev;
};
bool Strict();
std::string CurrentField();
}  // namespace detail

template <typename T>
ObjectReader& ObjectReader::Field(std::string_view key, T& out) {
  if (const Value* v = Find(key)) {
    detail::FieldScope scope(type_, key);
    Error err = FromJson(*v, out);
    if (err && !err_) err_ = err;
  }
  return *this;
}

template <typename T>
Error Decode(std::string_view text, T& out) {
  Value v;
  if (Error err = detail::ParseForDecode(text, v)) return err;
  return FromJson(v, out);
}

template <typename T>
Error DecodeStrict(std::string_view text, T& out) {
  Value v;
  if (Error err = detail::ParseForDecode(text, v)) return err;
  detail::StrictScope strict;
  return FromJson(v, out);
}

}  // namespace ostrel::json
