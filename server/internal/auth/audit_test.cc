// The audit chain's hash text, verification and canonical forms.
#include "server/internal/auth/audit.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/pkg/runtime/text.h"

namespace ostrel::auth {
namespace {

// The offset is in seconds east of UTC; it changes how the time is written, not the instant.
Time At(int64_t unix, int64_t nsec, int32_t offset = 0) { return Time::FromUnix(unix, nsec, offset); }
constexpr int64_t k20260102T030405 = 1767323045;

// The base row, which the cases copy and alter one aspect at a time. It has no actor and no
// previous hash.
AuditRecord Bob() {
  AuditRecord r;
  r.id = 1;
  r.actor_label = "system";
  r.action = "user.delete";
  r.object_type = "user";
  r.object_id = "7";
  r.outcome = "success";
  r.ip = "127.0.0.1";
  r.detail = R"({"username":"bob"})";
  r.at = At(k20260102T030405, 500000000);
  return r;
}

// Pins the exact text that is hashed, since a change in its format would invalidate stored rows.
TEST(AuditHash, HashText) {
  struct Case {
    const char* name;
    AuditRecord r;
    const char* want;
  };
  std::vector<Case> cases;
  // Half a second, 500000000 ns, prints as ".5", and the empty previous hash leaves the text
  // ending in a bar.
  cases.push_back({"example row", Bob(),
                   R"(1|null|system|user.delete|user|7|success|127.0.0.1|{"username":"bob"}|2026-01-02T03:04:05.5Z|)"});
  AuditRecord whole = Bob();
  whole.at = At(k20260102T030405, 0);
  whole.actor_user_id = 42;
  // The length of 3 keeps the final zero byte, which must appear as "00" in "01ab00".
  whole.prev_hash = std::string("\x01\xab\x00", 3);
  cases.push_back(
      {"whole second, actor, previous hash", whole,
       R"(1|42|system|user.delete|user|7|success|127.0.0.1|{"username":"bob"}|2026-01-02T03:04:05Z|01ab00)"});
  AuditRecord micro = Bob();
  // 120000 ns is 0.00012 s, so the leading zeros stay and the trailing ones go.
  micro.at = At(k20260102T030405, 120000);
  // Empty fields keep their separators, so the later ones do not move up.
  micro.object_type = micro.object_id = micro.ip = "";
  cases.push_back({"120 microseconds, no object or address", micro,
                   R"(1|null|system|user.delete|||success||{"username":"bob"}|2026-01-02T03:04:05.00012Z|)"});
  AuditRecord zone = Bob();
  // Written two hours ahead this instant would read 05:04:05; the hash text must still say
  // 03:04:05.
  zone.at = At(k20260102T030405, 123456789, 2 * 3600);
  cases.push_back(
      {"other zone written in UTC", zone,
       R"(1|null|system|user.delete|user|7|success|127.0.0.1|{"username":"bob"}|2026-01-02T03:04:05.123456789Z|)"});
  for (const Case& c : cases) EXPECT_EQ(AuditRowHashText(c.r), c.want) << c.name;

  // sha256sum of the example's text.
  EXPECT_EQ(HexLower(CalculateAuditRowHash(Bob())), "cf62b58d594f1195dd7bfd73a99eafc3909bfab09e0f718ae3c289290dab0cb8");
}

// Builds a valid chain of n rows, one second apart. The content depends only on the row number, so
// Chain(4) begins with the same rows and hashes as Chain(3).
std::vector<AuditRecord> Chain(int n) {
  std::vector<AuditRecord> out;
  for (int i = 1; i <= n; ++i) {
    AuditRecord r = Bob();
    r.id = i;
    r.at = At(k20260102T030405 + i, 0);
    r.detail = R"({"username":"user)" + std::to_string(i) + R"("})";
    if (!out.empty()) r.prev_hash = out.back().row_hash;
    // Comes after prev_hash is set, because the row hash covers it.
    r.row_hash = CalculateAuditRowHash(r);
    out.push_back(r);
  }
  return out;
}

// Runs the verifier over intact, cut and altered chains, and checks which record it names and why.
TEST(AuditChain, Verification) {
  std::vector<AuditRecord> intact = Chain(3);

  std::vector<AuditRecord> window = Chain(4);
  // Row 2 now comes first and still names row 1's hash; that link is not compared, so the window
  // passes.
  window.erase(window.begin());  // starts inside a longer chain

  std::vector<AuditRecord> edited = intact;
  // The stored hashes stay as they were, so the link holds and only the recomputation of row 2
  // fails.
  edited[1].detail = R"({"username":"user9"})";

  std::vector<AuditRecord> removed = intact;
  // Leaves rows 1 and 3. Row 3 names the hash of the missing row 2, so it is the bad one, and
  // checked is 2.
  removed.erase(removed.begin() + 1);

  std::vector<AuditRecord> rehashed = removed;  // a forger recomputing the row hash alone
  // Row 3 is linked to row 1 and hashed anew, which makes the two rows consistent by themselves.
  rehashed[1].prev_hash = rehashed[0].row_hash;
  rehashed[1].row_hash = CalculateAuditRowHash(rehashed[1]);
  std::vector<AuditRecord> rehashed_next = rehashed;
  // The original row 4 names row 3's old hash, so the relinking shows one row later, with bad_id
  // 4.
  rehashed_next.push_back(Chain(4)[3]);

  const std::string h1 = HexLower(intact[0].row_hash), h2 = HexLower(intact[1].row_hash);
  struct Case {
    const char* name;
    std::vector<AuditRecord> records;
    bool valid;
    int64_t checked;
    std::optional<int64_t> bad_id;
    std::string reason_prefix;
  } cases[] = {
      {"empty", {}, true, 0, std::nullopt, ""},
      {"intact", intact, true, 3, std::nullopt, ""},
      {"window", window, true, 3, std::nullopt, ""},
      {"edited detail", edited, false, 3, 2, "row hash mismatch: computed "},
      {"removed row", removed, false, 2, 3, "broken hash chain: expected prev_hash " + h1 + ", got " + h2},
      {"relinked row", rehashed, true, 2, std::nullopt, ""},
      {"row after a relinked one", rehashed_next, false, 3, 4, "broken hash chain: expected prev_hash "},
  };
  for (const Case& c : cases) {
    AuditChainVerdict v = VerifyAuditLogChain(c.records);
    EXPECT_EQ(v.valid, c.valid) << c.name;
    EXPECT_EQ(v.checked, c.checked) << c.name;
    EXPECT_EQ(v.bad_id, c.bad_id) << c.name;
    EXPECT_TRUE(v.reason.starts_with(c.reason_prefix)) << c.name << ": " << v.reason;
    if (c.valid) {
      EXPECT_EQ(v.reason, "") << c.name;
    }
  }
  // The table compares only the start of a reason; this checks one in full, with both hashes.
  AuditChainVerdict v = VerifyAuditLogChain(edited);
  EXPECT_EQ(v.reason, "row hash mismatch: computed " + HexLower(CalculateAuditRowHash(edited[1])) + ", recorded " + h2);
}

// Spaces, letter case and zero groups are normalised and a zone is dropped, but an address with a
// port is not an IP address and gives "".
TEST(AuditCanonical, Addresses) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {" 192.0.2.1 ", "192.0.2.1"}, {"2001:DB8:0:0::1", "2001:db8::1"},
      {"fe80::1%eth0", "fe80::1"},  {"192.0.2.1:80", ""},
      {"not an address", ""},       {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalAuditAddress(c.in), c.want) << c.in;
}

// The first two cases differ only in spacing and must give the same text, as must a detail before
// and after storage.
TEST(AuditCanonical, Details) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      // What jsonb prints back canonicalises like what the writer sent.
      {R"({"username":"bob","role":"user"})", R"({"role":"user","username":"bob"})"},
      {R"({"username": "bob", "role": "user"})", R"({"role":"user","username":"bob"})"},
      {R"({"u":"\u003c\u0026\u003e Zoë"})", R"({"u":"<&> Zoë"})"},
      {R"({"u":"a\u0000b"})", R"({"u":"ab"})"},
      {R"("Session established")", R"("Session established")"},
      {"not json at all", R"("not json at all")"},
      {std::string("bad \xff utf-8"), "\"bad \xef\xbf\xbd utf-8\""},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalAuditDetail(c.in), c.want) << c.in;
  EXPECT_EQ(AuditSentence("He said \"hi\""), R"("He said \"hi\"")");
  // Four bytes go in: the NUL disappears, and the stray 0xff becomes the three bytes of U+FFFD.
  EXPECT_EQ(CleanAuditText(std::string("a\0b\xff", 4)), "ab\xef\xbf\xbd");
}

}  // namespace
}  // namespace ostrel::auth
