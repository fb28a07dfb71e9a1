#include "server/internal/monitors/bounded_result.h"

#include <cmath>
#include <optional>
#include <utility>

#include "core/pkg/runtime/text.h"

namespace ostrel::monitors {

namespace {

// Room kept in every list and object for the mark of what it left out:
// ',"...":' and 20 digits, or ',"... ' 20 digits ' more"'.
constexpr size_t kMarkRoom = 40;
// The smallest member worth trying: ',"k":0'.
constexpr size_t kSmallestMember = 6;

size_t EncodedSize(const json::Value& v) {
  json::Writer w;
  w.Any(v);
  auto text = std::move(w).Finish();
  return text.ok() ? text->size() : 0;  // only NaN fails, and it never gets here
}

size_t EncodedKeySize(const std::string& key) { return EncodedSize(json::Value(key)) + 1; }  // and the colon

struct Sized {
  json::Value value;
  size_t size = 0;  // bytes once encoded
};

std::optional<Sized> Bound(const json::Value& v, size_t depth, size_t room);

Sized Scalar(const json::Value& v) {
  json::Value out;
  if (v.is_string()) {
    out = CutText(v.get_ref<const std::string&>(), kMaxDetailsTextChars);
  } else if (v.is_number_float() && !std::isfinite(v.get<double>())) {
    out = nullptr;  // JSON has no such number
  } else if (v.is_binary() || v.is_discarded()) {
    out = nullptr;  // what the writer makes of them
  } else {
    out = v;
  }
  const size_t size = EncodedSize(out);
  return {std::move(out), size};
}

// How many of n members a container keeps at most: with some left out, one
// place goes to the mark.
size_t KeepAtMost(size_t n, size_t cap) { return n <= cap ? n : cap - 1; }

std::optional<Sized> Object(const json::Value& v, size_t depth, size_t room) {
  Sized out{json::Value::object(), 2};
  const size_t limit = KeepAtMost(v.size(), kMaxDetailsObjectKeys);
  size_t kept = 0;
  bool full = false;
  const auto consider = [&](const std::string& key, const json::Value& member) {
    if (full) return;
    if (kept == limit || out.size + kMarkRoom + kSmallestMember > room) {
      full = true;
      return;
    }
    if (key.size() > kMaxDetailsKeyBytes || key == kOmittedKey || !IsValidUtf8(key)) return;
    const size_t head = (kept > 0 ? 1 : 0) + EncodedKeySize(key);
    if (out.size + head + kMarkRoom >= room) return;
    auto bounded = Bound(member, depth + 1, room - out.size - head - kMarkRoom);
    if (!bounded) return;
    out.value[key] = std::move(bounded->value);
    out.size += head + bounded->size;
    ++kept;
  };
  // A long list must not crowd out the texts beside it (a certificate's
  // expiry beside its names).
  for (const auto& [key, member] : v.items())
    if (!member.is_structured()) consider(key, member);
  for (const auto& [key, member] : v.items())
    if (member.is_structured()) consider(key, member);
  if (kept < v.size()) {
    const json::Value mark = v.size() - kept;
    out.size += (kept > 0 ? 1 : 0) + EncodedKeySize(kOmittedKey) + EncodedSize(mark);
    out.value[kOmittedKey] = mark;
  }
  return out;
}

std::optional<Sized> Array(const json::Value& v, size_t depth, size_t room) {
  Sized out{json::Value::array(), 2};
  const size_t limit = KeepAtMost(v.size(), kMaxDetailsListItems);
  for (const json::Value& item : v) {
    if (out.value.size() == limit || out.size + kMarkRoom + kSmallestMember > room) break;
    const size_t sep = out.value.empty() ? 0 : 1;
    // Items keep their order, so one that does not fit ends the list.
    auto bounded = Bound(item, depth + 1, room - out.size - sep - kMarkRoom);
    if (!bounded) break;
    out.value.push_back(std::move(bounded->value));
    out.size += sep + bounded->size;
  }
  if (out.value.size() < v.size()) {
    const json::Value mark = "... " + std::to_string(v.size() - out.value.size()) + " more";
    out.size += (out.value.empty() ? 0 : 1) + EncodedSize(mark);
    out.value.push_back(mark);
  }
  return out;
}

// v within room bytes once encoded, or nullopt when it does not fit or is a
// list or object deeper than allowed.
std::optional<Sized> Bound(const json::Value& v, size_t depth, size_t room) {
  if (v.is_structured()) {
    if (depth > kMaxDetailsDepth || room < 2 + kMarkRoom) return std::nullopt;
    return v.is_object() ? Object(v, depth, room) : Array(v, depth, room);
  }
  Sized s = Scalar(v);
  if (s.size > room) return std::nullopt;
  return s;
}

}  // namespace

std::string CutText(std::string_view text, size_t max_points) {
  // Every code point takes at most 4 bytes, so this prefix still holds more
  // than max_points of a longer text, and the cut falls before any sequence
  // the prefix breaks.
  const size_t enough = (max_points + 1) * 4;
  return TruncateCodePoints(ValidUtf8(text.substr(0, enough)), max_points);
}

json::Value BoundDetails(const json::Value& details) {
  if (!details.is_object()) return nullptr;
  auto out = Bound(details, 1, kMaxDetailsBytes);
  return out ? std::move(out->value) : json::Value::object();
}

checkers::Result BoundResult(checkers::Result result) {
  result.diagnostic = CutText(result.diagnostic, kMaxStoredTextChars);
  result.details = BoundDetails(result.details);
  return result;
}

}  // namespace ostrel::monitors
