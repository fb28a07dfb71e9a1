/*
 * Computes and checks the hashes that link audit rows, and brings addresses, details and plain
 * text into the one form that is hashed. A writer first canonicalises its fields, then hashes the
 * joined text; the verifier rebuilds that text from each record and compares. Both must go through
 * the same functions here, since a difference of one byte changes the hash.
 */
#include "server/internal/auth/audit.h"

#include <fmt/format.h>

#include "core/pkg/runtime/json.h"
#include "core/pkg/runtime/text.h"
#include "server/internal/auth/crypto.h"
#include "server/internal/netx/ip.h"

namespace ostrel::auth {

namespace {

std::string DropNul(std::string s) {
  std::erase(s, '\0');
  return s;
}

// Strings and keys without NUL, so the canonical text is what jsonb keeps.
json::Value WithoutNul(const json::Value& v) {
  if (v.is_string()) return DropNul(v.get<std::string>());
  if (v.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& e : v) out.push_back(WithoutNul(e));
    return out;
  }
  if (v.is_object()) {
    json::Value out = json::Value::object();
    // Two keys that differ only in NUL characters become one, and the later value replaces the
    // earlier.
    for (const auto& [k, e] : v.items()) out[DropNul(k)] = WithoutNul(e);
    return out;
  }
  // Numbers, booleans and null hold no text and pass through as they are.
  return v;
}

}  // namespace

std::string AuditRowHashText(const AuditRecord& r) {
  std::string actor = r.actor_user_id ? std::to_string(*r.actor_user_id) : "null";
  // The order of the fields and the separators are part of the hash: changing either makes rows
  // already stored fail verification.
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", r.id, actor, r.actor_label, r.action, r.object_type,
                     r.object_id, r.outcome, r.ip, r.detail, r.at.UTC().Rfc3339Nano(), HexLower(r.prev_hash));
}

std::string CalculateAuditRowHash(const AuditRecord& r) { return Sha256(AuditRowHashText(r)); }

AuditChainVerdict VerifyAuditLogChain(std::span<const AuditRecord> oldest_first) {
  AuditChainVerdict v;
  v.checked = static_cast<int64_t>(oldest_first.size());
  for (size_t i = 0; i < oldest_first.size(); ++i) {
    const AuditRecord& r = oldest_first[i];
    // The link is checked before the content, so a record with both faults is reported as a broken
    // chain.
    if (i > 0) {
      const std::string& expected = oldest_first[i - 1].row_hash;
      if (HexLower(expected) != HexLower(r.prev_hash)) {
        v.valid = false;
        v.bad_id = r.id;
        v.reason =
            fmt::format("broken hash chain: expected prev_hash {}, got {}", HexLower(expected), HexLower(r.prev_hash));
        return v;
      }
    }
    // Covers the record's own prev_hash, so altering that field alone also shows up here.
    std::string computed = CalculateAuditRowHash(r);
    if (HexLower(computed) != HexLower(r.row_hash)) {
      v.valid = false;
      v.bad_id = r.id;
      v.reason = fmt::format("row hash mismatch: computed {}, recorded {}", HexLower(computed), HexLower(r.row_hash));
      return v;
    }
  }
  return v;
}

std::string CanonicalAuditAddress(std::string_view text) {
  auto ip = netx::IpAddr::Parse(TrimSpace(text));
  if (!ip) return "";
  // The database's inet type has no zones.
  auto plain = netx::IpAddr::FromBytes(ip->Bytes());
  return plain ? plain->ToString() : "";
}

std::string CanonicalAuditDetail(std::string_view json_text) {
  auto parsed = json::Parse(json_text);
  // Text that does not parse is kept whole as one JSON string, so a detail is not lost over its
  // syntax.
  json::Value v = parsed.ok() ? WithoutNul(*parsed) : json::Value(DropNul(ValidUtf8(json_text)));
  // nlohmann keeps object keys sorted; compact, UTF-8 kept as it is.
  return v.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

std::string AuditSentence(std::string_view sentence) {
  return json::Value(ValidUtf8(sentence)).dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

std::string CleanAuditText(std::string_view s) { return DropNul(ValidUtf8(s)); }

}  // namespace ostrel::auth
