// A record's JSON form declared once, as a table of its fields, from which
// both directions are derived:
//
//   constexpr json::Record kUser{
//       "UserDTO",
//       json::Key("id", &UserDTO::id),
//       json::KeyOmitEmpty("disabled_at", &UserDTO::disabled_at),
//   };
//   void ToJson(json::Writer& w, const UserDTO& v) { kUser.Write(w, v); }
//   Error FromJson(const json::Value& j, UserDTO& v) { return kUser.Read(j, v); }
//
// Write emits the keys in table order, leaving out the omit-empty ones that
// are empty (json::IsEmpty). Read follows ObjectReader's rules; omission
// only concerns writing, so every listed key is read. The type name given to
// Record appears in error texts ("into field UserDTO.id"). Tables are
// constant data and safe to share between threads.
#pragma once

#include <string_view>
#include <tuple>

#include "core/pkg/runtime/json.h"

namespace ostrel::json {

// One field: its key, the member it binds, whether writing leaves it out when
// empty, and optionally a reader that replaces FromJson for this field (like
// FromJson, it is not called for a null or absent key).
template <typename R, typename M>
struct FieldDesc {
  std::string_view key;
  M R::*member;
  bool omit_empty = false;
  Error (*read)(const Value&, M&) = nullptr;
};

template <typename R, typename M>
constexpr FieldDesc<R, M> Key(std::string_view key, M R::*member, Error (*read)(const Value&, M&) = nullptr) {
  return {key, member, false, read};
}

template <typename R, typename M>
constexpr FieldDesc<R, M> KeyOmitEmpty(std::string_view key, M R::*member, Error (*read)(const Value&, M&) = nullptr) {
  return {key, member, true, read};
}

namespace detail {
// Lets ObjectReader::Field call a field's own reader in place of FromJson.
template <typename M>
struct CustomRead {
  M& out;
  Error (*read)(const Value&, M&);
};
template <typename M>
Error FromJson(const Value& v, CustomRead<M>& c) {
  return c.read(v, c.out);
}
}  // namespace detail

template <typename R, typename... M>
class Record {
 public:
  constexpr Record(std::string_view type_name, FieldDesc<R, M>... fields) : name_(type_name), fields_(fields...) {}

  void Write(Writer& w, const R& v) const {
    w.BeginObject();
    std::apply([&](const auto&... f) { (WriteField(w, v, f), ...); }, fields_);
    w.EndObject();
  }

  Error Read(const Value& j, R& v) const {
    ObjectReader r(j, name_);
    std::apply([&](const auto&... f) { (ReadField(r, v, f), ...); }, fields_);
    return r.Finish();
  }

 private:
  template <typename F>
  static void WriteField(Writer& w, const R& v, const F& f) {
    if (f.omit_empty)
      w.FieldOmitEmpty(f.key, v.*f.member);
    else
      w.Field(f.key, v.*f.member);
  }

  template <typename T>
  static void ReadField(ObjectReader& r, R& v, const FieldDesc<R, T>& f) {
    if (f.read) {
      detail::CustomRead<T> custom{v.*f.member, f.read};
      r.Field(f.key, custom);
    } else {
      r.Field(f.key, v.*f.member);
    }
  }

  std::string_view name_;
  std::tuple<FieldDesc<R, M>...> fields_;
};

}  // namespace ostrel::json
