// The audit log's hash chain: every row carries the SHA-256 of its own
// content together with the previous row's hash, so a changed, removed or
// inserted row breaks the chain.
//
// The database re-prints what it stores (jsonb reorders and re-spaces the
// detail, inet re-prints the address), so writer and verifier both hash the
// canonical forms below, computed from the meaning of the value rather than
// its spelling. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/pkg/runtime/time.h"

namespace ostrel::auth {

inline constexpr char kOutcomeSuccess[] = "success";
inline constexpr char kOutcomeDenied[] = "denied";
inline constexpr char kOutcomeError[] = "error";

// What a writer records; the service adds id, time and hashes.
struct AuditEntry {
  std::optional<int64_t> actor_user_id;  // none for anonymous or system actions
  std::string actor_label;               // user name, "system" or "cli"
  std::string action;                    // "auth.login", "user.create", "device:reboot"
  std::string object_type;               // "" when none
  std::string object_id;                 // "" when none
  std::string outcome;                   // kOutcomeSuccess, kOutcomeDenied or kOutcomeError
  std::string address;                   // the client address; "127.0.0.1" when empty
  std::string detail;                    // JSON text; AuditSentence for a sentence
};

// One audit row as the chain sees it.
struct AuditRecord {
  int64_t id = 0;
  std::optional<int64_t> actor_user_id;  // none for anonymous or system actions
  std::string actor_label;
  std::string action;
  std::string object_type;  // "" when none
  std::string object_id;    // "" when none
  std::string outcome;
  std::string ip;      // canonical address text, "" when none
  std::string detail;  // canonical JSON text
  Time at;
  std::string prev_hash;  // raw bytes; empty for the first row
  std::string row_hash;   // raw bytes (32)
};

// "id|actor|label|action|type|object|outcome|ip|detail|time|prevhex": the
// actor "null" when none, the time in UTC with the fraction's trailing zeros
// dropped, the previous hash in lower-case hex.
std::string AuditRowHashText(const AuditRecord& r);
// SHA-256 of AuditRowHashText (row_hash itself is not covered).
std::string CalculateAuditRowHash(const AuditRecord& r);

struct AuditChainVerdict {
  bool valid = true;
  int64_t checked = 0;            // records read, on failure too
  std::optional<int64_t> bad_id;  // the first bad record
  std::string reason;
};

// Checks records, oldest first: each previous hash against the row before
// (the first record's is not compared, so a window inside a longer chain
// verifies), then each row hash against its recomputation.
AuditChainVerdict VerifyAuditLogChain(std::span<const AuditRecord> oldest_first);

// The address as stored and hashed: an IP address in its canonical text
// (without a zone), or "" when text is not one.
std::string CanonicalAuditAddress(std::string_view text);
// The detail as stored and hashed: compact JSON with object keys sorted and
// NUL characters dropped (the database refuses them). Text that is not JSON
// is taken as a sentence and becomes a JSON string.
std::string CanonicalAuditDetail(std::string_view json_text);
// A sentence detail as a JSON string.
std::string AuditSentence(std::string_view sentence);

// Text columns cannot hold NUL or invalid UTF-8: bad bytes become U+FFFD and
// NUL characters are dropped, before hashing as before storing.
std::string CleanAuditText(std::string_view s);

}  // namespace ostrel::auth
