// The audit chain through PostgreSQL: what the database re-prints (jsonb,
// inet, timestamptz) must still verify, tampering by the owner must not.
#include <gtest/gtest.h>

#include <thread>

#include "core/pkg/runtime/json.h"
#include "core/pkg/runtime/text.h"
#include "server/internal/auth/service.h"
#include "server/internal/store/testing/test_database.h"

namespace ostrel::auth {
namespace {

// Gives each test a service on the test database, with short helpers to append and verify.
class AuditDb : public store::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // here before the store is used.
    if (HasFatalFailure()) return;  // no database: the failure says why
    svc_ = Make(StoreRef());
  }

  // Builds a service over the given store's pool. Being separate from SetUp, it also serves the
  // test that needs a second service beside svc_.
  static std::unique_ptr<Service> Make(store::Store& s) {
    ServiceOptions o;
    // Small cost settings keep password hashing quick; the chain does not depend on them.
    o.argon2 = Argon2Params{.memory = 64, .iterations = 1, .parallelism = 1};
    auto box = secret::NewBox("k1", {{"k1", std::string(32, 'k')}});
    return std::make_unique<Service>(s.Pool(), std::make_shared<const secret::Box>(*box), o);
  }

  // The assertion leaves only this helper; the calling test is marked failed but runs on.
  void Append(const AuditEntry& e) { ASSERT_FALSE(svc_->AppendAuditLog(Ctx(), e)) << e.action; }

  AuditChainVerdict Verify() {
    auto v = svc_->VerifyAuditLog(Ctx());
    EXPECT_TRUE(v.ok()) << v.error().Text();
    // The default verdict has valid set to true, so the expectation above is what makes a failed
    // read fail the test.
    return v.ok() ? *v : AuditChainVerdict{};
  }

  std::unique_ptr<Service> svc_;
};

// Writes username before role on purpose of order: jsonb and the canonical form both put role
// first, so hashing the text as sent would not match what comes back.
std::string UserDetail(std::string_view name, std::string_view role) {
  json::Writer w;
  w.BeginObject();
  w.Field("username", name).Field("role", role);
  w.EndObject();
  return *std::move(w).Finish();
}

// Appends four rows with awkward values, proves that they verify after storage, then alters one
// and expects the verdict to name it.
TEST_F(AuditDb, RoundTripThenTamperingAsTheOwner) {
  EXPECT_EQ(Verify().checked, 0);
  // The upper-case address comes back from inet in lower case, so it must be hashed in canonical
  // form.
  Append({.actor_label = "mallory",
          .action = "auth.login",
          .object_type = "user",
          .object_id = "mallory",
          .outcome = kOutcomeDenied,
          .address = "2001:DB8::5",
          .detail = AuditSentence("Invalid credentials or account throttled")});
  Append({.actor_user_id = 1,
          .actor_label = "Zoë",
          .action = "user.create",
          .object_type = "user",
          .object_id = "2",
          .outcome = kOutcomeSuccess,
          .address = "",
          .detail = UserDetail("<Zoë & \"co\">", "user")});
  // The explicit lengths matter: without the 8, the string would end at its embedded NUL. The
  // label is stored as "nulname", and an address that does not parse is stored as NULL.
  Append({.actor_label = std::string("nul\0name", 8),
          .action = "auth.api_login",
          .object_type = "user",
          .object_id = std::string("x\xff", 2),
          .outcome = kOutcomeDenied,
          .address = "not-an-ip",
          .detail = AuditSentence("API login failed")});
  // The zone "%lo" is dropped before hashing, because inet could not give it back.
  Append({.actor_user_id = 1,
          .actor_label = "cli",
          .action = "admin.reset_password",
          .object_type = "user",
          .object_id = "1",
          .outcome = kOutcomeSuccess,
          .address = "fe80::1%lo",
          .detail = AuditSentence("Password reset and sessions revoked via break-glass CLI")});

  AuditChainVerdict v = Verify();
  EXPECT_TRUE(v.valid) << v.reason;
  EXPECT_EQ(v.checked, 4);
  EXPECT_EQ(SqlValue("SELECT string_agg(id::text, ',' ORDER BY id) FROM audit_log"), "1,2,3,4");
  // The first row has no predecessor, so its previous hash is empty and is stored as NULL.
  EXPECT_EQ(SqlValue("SELECT prev_hash IS NULL FROM audit_log WHERE id = 1"), "t");
  EXPECT_EQ(SqlValue("SELECT host(ip) FROM audit_log WHERE id = 2"), "127.0.0.1");
  EXPECT_EQ(SqlValue("SELECT ip IS NULL FROM audit_log WHERE id = 3"), "t");
  EXPECT_EQ(SqlValue("SELECT actor_label FROM audit_log WHERE id = 3"), "nulname");
  EXPECT_EQ(SqlValue("SELECT detail->>'username' FROM audit_log WHERE id = 2"), "<Zoë & \"co\">");
  // The path '{}' addresses the whole value, so the JSON string comes out as text without its
  // quotes.
  EXPECT_EQ(SqlValue("SELECT detail #>> '{}' FROM audit_log WHERE id = 1"), "Invalid credentials or account throttled");

  // The application role cannot change history; the owner can, and is caught.
  auto refused = StoreRef().Pool().Exec(Ctx(), "UPDATE audit_log SET outcome = 'success' WHERE id = 1");
  EXPECT_FALSE(refused.ok());
  // Only the role changes in meaning, from user to admin; spacing and key order alone would still
  // verify.
  Sql(R"(UPDATE audit_log SET detail = '{"role": "admin", "username": "<Zoë & \"co\">"}' WHERE id = 2)");
  v = Verify();
  EXPECT_FALSE(v.valid);
  EXPECT_EQ(v.checked, 4);
  // Row 2 still links to row 1, because prev_hash was left alone; it is the recomputed row hash
  // that differs.
  EXPECT_EQ(v.bad_id, 2);
  EXPECT_TRUE(v.reason.starts_with("row hash mismatch: computed ")) << v.reason;
}

// Deletes the middle of three rows and expects the row after the gap to be reported.
TEST_F(AuditDb, RemovedRowBreaksTheNextLink) {
  for (int i = 0; i < 3; ++i) {
    Append({.actor_label = "system",
            .action = "user.delete",
            .object_type = "user",
            .object_id = std::to_string(i),
            .outcome = kOutcomeSuccess,
            .address = "192.0.2.1",
            .detail = UserDetail("u", "user")});
  }
  // Read before the deletion, since the expected reason quotes the hash of the deleted row.
  std::string h1 = SqlValue("SELECT encode(row_hash, 'hex') FROM audit_log WHERE id = 1");
  std::string h2 = SqlValue("SELECT encode(row_hash, 'hex') FROM audit_log WHERE id = 2");
  Sql("DELETE FROM audit_log WHERE id = 2");
  AuditChainVerdict v = Verify();
  EXPECT_FALSE(v.valid);
  // Row 3 still carries h2 as its previous hash, while the row now before it is row 1 with h1.
  EXPECT_EQ(v.bad_id, 3);
  EXPECT_EQ(v.reason, "broken hash chain: expected prev_hash " + h1 + ", got " + h2);
}

TEST_F(AuditDb, AppendsFromTwoProcessesStayOneChain) {
  // A second service over its own pool stands for the admin command: the
  // in-process lock does not reach it, the database lock must.
  auto other_store = store::Store::New(Ctx(), Db().AppDsn(), 4, 0, {}, {});
  ASSERT_TRUE(other_store.ok()) << other_store.error().Text();
  auto other = Make(**other_store);
  constexpr int kEach = 15;
  // Expectations are used in the threads because they record a failure and let the loop go on to
  // the next append.
  auto run = [&](Service* s, const char* label) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_FALSE(s->AppendAuditLog(Ctx(), {.actor_label = label,
                                             .action = "auth.logout",
                                             .outcome = "success",
                                             .detail = AuditSentence("User logged out")}));
    }
  };
  std::thread a(run, svc_.get(), "server"), b(run, other.get(), "cli");
  a.join();
  b.join();
  AuditChainVerdict v = Verify();
  EXPECT_TRUE(v.valid) << v.reason;
  // Two writers with 15 appends each make 30 rows.
  EXPECT_EQ(v.checked, 2 * kEach);
  // Repeated ids would mean that two appends had read the same last row.
  EXPECT_EQ(SqlValue("SELECT count(DISTINCT id) FROM audit_log"), std::to_string(2 * kEach));
  (*other_store)->Close();
}

}  // namespace
}  // namespace ostrel::auth
