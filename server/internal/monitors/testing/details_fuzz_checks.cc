/*
 * Checks BoundDetails against its rules without knowing how it works: Matches walks the input and
 * the bounded output side by side and names the first broken rule, while KeepsLimits decides from
 * the input alone whether it should have come back unchanged. CheckBoundedDetails combines both
 * with the byte budget and a full heartbeat that is encoded and parsed again.
 * CheckBoundedDetailsBytes turns raw bytes into up to three such inputs. An empty string means
 * success throughout, so callers test the returned text with empty().
 */
#include "server/internal/monitors/testing/details_fuzz_checks.h"

#include <cmath>
#include <limits>

#include "core/pkg/runtime/text.h"
#include "server/internal/monitors/bounded_result.h"
#include "server/internal/monitors/messages.h"

namespace ostrel::monitors::testing {

namespace {

// DecodeRune sets len in the loop body, before the loop step adds it to i; the loop ends only
// because each decoded rune moves i forward.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0, len; i < s.size(); i += len, ++n) DecodeRune(s, i, len);
  return n;
}

bool IsMark(const json::Value& v, size_t left_out) {
  return v.is_string() && v.get<std::string>() == "... " + std::to_string(left_out) + " more";
}

// Whether v already keeps every limit, and is small enough that no mark
// would have to make room.
bool KeepsLimits(const json::Value& v, size_t depth) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    // A code point takes at most 4 bytes in UTF-8, so a text above four times the limit is refused
    // by size before anything is decoded.
    return s.size() <= 4 * kMaxDetailsTextChars && IsValidUtf8(s) && CodePoints(s) <= kMaxDetailsTextChars;
  }
  // Matches expects NaN and infinity to become null, so an input holding one cannot come back
  // unchanged.
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (!v.is_structured()) return !v.is_binary();
  // Depth counts lists and objects only, with the outermost object at 1. A plain value inside the
  // deepest allowed container has already returned above.
  if (depth > kMaxDetailsDepth) return false;
  if (v.is_array()) {
    if (v.size() > kMaxDetailsListItems) return false;
    for (const auto& e : v)
      if (!KeepsLimits(e, depth + 1)) return false;
    return true;
  }
  if (v.size() > kMaxDetailsObjectKeys) return false;
  for (const auto& [k, e] : v.items()) {
    // A member that already uses kOmittedKey would be confused with the count of left-out members,
    // so such an input is not expected to come back as it was.
    if (k == kOmittedKey || k.size() > kMaxDetailsKeyBytes || !IsValidUtf8(k)) return false;
    if (!KeepsLimits(e, depth + 1)) return false;
  }
  return true;
}

// out is the bounded form of in at this depth: limits kept, kept parts the
// start of in, left-out parts counted.
std::string Matches(const json::Value& in, const json::Value& out, size_t depth) {
  if (in.is_string()) {
    if (out != CutText(in.get_ref<const std::string&>(), kMaxDetailsTextChars))
      return "a text not cut as the rule says";
    return "";
  }
  if (in.is_number_float() && !std::isfinite(in.get<double>()))
    return out.is_null() ? "" : "a NaN or infinity that is not null";
  if (!in.is_structured()) return out == in ? "" : "a changed number, boolean or null";
  if (depth > kMaxDetailsDepth) return "a list or object nested too deep";
  if (in.is_array() != out.is_array() || in.is_object() != out.is_object()) return "a changed kind of value";
  if (in.is_array()) {
    if (out.size() > kMaxDetailsListItems) return "a list over its limit";
    if (out.size() > in.size()) return "a list that grew";
    const auto first_match = [&](size_t n) -> std::string {
      for (size_t i = 0; i < n; ++i)
        if (auto p = Matches(in[i], out[i], depth + 1); !p.empty()) return p;
      return "";
    };
    // All of it, or its start and the count of the rest (one left out keeps
    // the length).
    if (out.size() == in.size() && first_match(out.size()).empty()) return "";
    // With 12 items in and 5 out, the last one is the mark and 4 are kept, so it must read "... 8
    // more". A list of equal length with a changed item also lands here, and fails unless its last
    // item is "... 1 more".
    if (out.empty() || !IsMark(out.back(), in.size() - (out.size() - 1))) return "a cut list without its count";
    return first_match(out.size() - 1);
  }
  if (out.size() > kMaxDetailsObjectKeys) return "an object over its limit";
  size_t kept = out.size();
  // The count entry is itself a member of out. With 40 members in and 31 out including the count,
  // 30 were kept and the mark must be 10.
  if (auto mark = out.find(kOmittedKey); mark != out.end()) {
    kept = out.size() - 1;
    if (*mark != in.size() - kept) return "an object whose count of members left out is wrong";
  } else if (out.size() != in.size()) {
    return "an object that lost members without counting them";
  }
  for (const auto& [k, e] : out.items()) {
    if (k == kOmittedKey) continue;
    if (k.size() > kMaxDetailsKeyBytes || !IsValidUtf8(k)) return "a key over its limit or not UTF-8";
    // Keys are not shortened: a kept key has to exist in the input exactly as it is, and one that
    // breaks the limits must be left out and counted.
    auto from = in.find(k);
    if (from == in.end()) return "a key that was not there";
    if (auto p = Matches(*from, e, depth + 1); !p.empty()) return p;
  }
  return "";
}

}  // namespace

std::string CheckBoundedDetails(const json::Value& details) {
  const json::Value out = BoundDetails(details);
  if (!details.is_object()) return out.is_null() ? "" : "details that are no object were kept";
  if (!out.is_object()) return "an object bounded to something else";
  auto text = json::Encode(out);
  if (!text.ok()) return "bounded details that do not encode: " + text.error().Text();
  if (text->size() > kMaxDetailsBytes) return "bounded details over their budget";
  if (auto p = Matches(details, out, 1); !p.empty()) return p;
  if (KeepsLimits(details, 1)) {
    auto whole = json::Encode(details);
    // Details can keep every single limit and still be cut because their total size is over the
    // budget. Asking for no change only up to half of kMaxDetailsBytes keeps this check away from
    // that border.
    if (whole.ok() && whole->size() <= kMaxDetailsBytes / 2 && out != details)
      return "details within every limit were changed";
  }

  // The longest fields a heartbeat has beside its details.
  const std::string message = EncodeHeartbeat({.monitor_id = std::numeric_limits<int64_t>::min(),
                                               .status = "pending",
                                               .latency_ms = std::numeric_limits<int32_t>::max(),
                                               .msg = CutText(std::string(4096, '\x01'), kMaxStoredTextChars),
                                               .timestamp = Time::FromUnix(253402300799, 0, -50400),
                                               .details = out});
  if (message.size() > kMaxLiveMessageBytes) return "a heartbeat over the clients' limit";
  const json::Value sent = json::Value::parse(message, nullptr, /*allow_exceptions=*/false);
  if (sent.is_discarded()) return "a heartbeat that is not valid JSON";
  // A message without details could still pass the size check and parse, so their presence needs a
  // check of its own.
  if (!sent.contains("details")) return "a heartbeat whose bounded details the last guard dropped";
  if (sent["details"] != out) return "a heartbeat whose details read back differently";
  return "";
}

std::string CheckBoundedDetailsBytes(std::string_view bytes) {
  if (auto parsed = json::Parse(bytes); parsed.ok()) {
    // Anything but an object is bounded to null, which would leave the limits untested; under a
    // key, a bare list or text goes through them too.
    json::Value details = parsed->is_object() ? std::move(*parsed) : json::Value{{"answer", std::move(*parsed)}};
    if (auto p = CheckBoundedDetails(details); !p.empty()) return "as JSON: " + p;
  }
  const std::string raw(bytes);
  if (auto p = CheckBoundedDetails({{"model", raw}}); !p.empty()) return "as a text: " + p;
  // If raw breaks the key rules it has to be dropped, and with version kept the count of left-out
  // members must be 1.
  if (auto p = CheckBoundedDetails({{raw, 1}, {"version", "7.1"}}); !p.empty()) return "as a key: " + p;
  return "";
}

}  // namespace ostrel::monitors::testing
