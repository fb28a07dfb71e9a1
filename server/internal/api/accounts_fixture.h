// Test support for the sign-in and user routes: the whole router over
// loopback HTTP and a fresh database, with a secret box for second factors
// and a steady clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/pkg/runtime/json.h"
#include "core/pkg/runtime/text.h"
#include "server/internal/api/router.h"
#include "server/internal/api/test_front.h"
#include "server/internal/auth/service.h"
#include "server/internal/auth/tokens.h"
#include "server/internal/store/testing/test_database.h"

namespace ostrel::api::testing {

using httpd::testing::Call;
using httpd::testing::Reply;

inline constexpr char kPlain[] = "text/plain; charset=utf-8";
inline constexpr char kJson[] = "application/json; charset=utf-8";
// A base32 second-factor secret.
inline constexpr char kTotpSecret[] = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";

// Wires one chain for each test: a secret box, the auth service that seals with it, and a router
// served by front_. The service and the router get raw pointers to the queries, the pool and each
// other, so the database from DatabaseTest has to outlive them.
class AccountsFront : public store::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // The 32-byte key is fixed, and this one box goes to both the service and the router, so what
    // a helper seals here can be opened by the server.
    auto box = secret::NewBox("k1", {{"k1", std::string(32, 'k')}});
    ASSERT_TRUE(box.ok()) << box.error().Text();
    box_ = std::make_shared<const secret::Box>(*box);
    auth::ServiceOptions o;
    // Argon2 at very low cost, since every AddUser and password sign-in runs the hash.
    o.argon2 = auth::Argon2Params{.memory = 64, .iterations = 1, .parallelism = 1};
    // Reads now_ on each call, so moving now_ takes effect at once without rebuilding the service.
    o.clock = [this] { return now_.load(); };
    o.pool = &StoreRef().Pool();
    service_ = std::make_unique<auth::Service>(&Q(), box_, o);
    RouterDeps deps;
    deps.readiness = [this](const Context& ctx) { return StoreRef().Ping(ctx); };
    deps.service = service_.get();
    deps.queries = &Q();
    deps.box = box_;
    front_ = std::make_unique<Front>(NewRouter(deps));
  }
  void TearDown() override {
    // The router's readiness check reaches back into the store through this fixture, so the server
    // goes down before the base class takes the database away.
    front_.reset();
    DatabaseTest::TearDown();
  }

  // Past every throttle window.
  void QuietPeriod() { now_ = now_.load() + std::chrono::minutes(20); }

  // Creates a user whose password follows from the name, so a test can sign in without keeping it.
  // A failed insert marks the test failed and gives id 0.
  int64_t AddUser(const std::string& name, const std::string& role, bool totp_required = false) {
    auto hash = service_->HashPassword(Password(name));
    auto u = Q().CreateUser(Ctx(), {.username = name,
                                    .display_name = name + " D",
                                    .role = role,
                                    .password_hash = *hash,
                                    .totp_required = totp_required,
                                    .prefs = "{}"});
    EXPECT_TRUE(u.ok()) << u.error().Text();
    return u.ok() ? u->id : 0;
  }
  // Example: "root" gives "root-password-12".
  static std::string Password(const std::string& name) { return name + "-password-12"; }

  // A confirmed second factor (kTotpSecret) sealed as the server opens it.
  void AddTotp(int64_t user_id, int64_t last_step = 0) {
    // The user id is one of the sealing inputs and has to match the user_id stored in the row
    // below.
    auto ct = box_->Seal(kTotpSecret, "totp", "user_totp", "secret_ct", std::to_string(user_id));
    ASSERT_TRUE(ct.ok()) << ct.error().Text();
    Sql("INSERT INTO user_totp (user_id, secret_ct, confirmed_at, last_step) VALUES (" + std::to_string(user_id) +
        ", '" + *ct + "', now(), " + std::to_string(last_step) + ")");
  }

  // A bearer access token of the user.
  std::string Bearer(int64_t user_id) {
    // No family is passed, so the pair does not join an existing one; "test" is the device name.
    auto pair = service_->IssueTokenPair(Ctx(), user_id, std::nullopt, "test");
    EXPECT_TRUE(pair.ok()) << pair.error().Text();
    // A complete header line that goes straight into the headers of Send. After a failed issue it
    // carries an empty token.
    return "Authorization: Bearer " + (pair.ok() ? pair->access_token : "");
  }

  Reply Send(std::string method, const std::string& path, std::string body, std::vector<std::string> headers = {}) {
    return httpd::testing::Do(Call{.method = std::move(method),
                                   .url = front_->Url(path),
                                   .headers = std::move(headers),
                                   .body = std::move(body),
                                   .send_body = true});
  }
  // A browser form post: the pre-session CSRF cookie and its echo.
  Reply BrowserPost(const std::string& path, std::string body, std::vector<std::string> headers = {}) {
    // Both lines must hold the same value, since the header is the echo of the cookie.
    headers.push_back("Cookie: __Host-os_csrf=csrf-value");
    headers.push_back("X-CSRF-Token: csrf-value");
    return Send("POST", path, std::move(body), std::move(headers));
  }

 public:
  // The {"error": ...} text of an answer, "" when it has none.
  static std::string ErrorOf(const Reply& r) {
    auto v = json::Parse(r.body);
    if (!v.ok() || !v->is_object() || !v->contains("error")) return "";
    return (*v)["error"].get<std::string>();
  }
  // A body that is not JSON fails the test but does not stop it; the caller then gets a default
  // value.
  static json::Value BodyOf(const Reply& r) {
    auto v = json::Parse(r.body);
    EXPECT_TRUE(v.ok()) << r.body;
    return v.ok() ? *v : json::Value();
  }

 protected:
  // The newest audit row as one string, its seven columns joined by "|". A null actor reads
  // "none", a null object type or id reads as empty, and the detail is JSON text, so a sentence
  // keeps its quotes: device:reboot|1|root|monitor|7|success|"...".
  std::string LastAudit() {
    return SqlValue(
        "SELECT action || '|' || coalesce(actor_user_id::text, 'none') || '|' || actor_label || '|' || "
        "coalesce(object_type, '') || '|' || coalesce(object_id, '') || '|' || outcome || '|' || detail::text "
        "FROM audit_log ORDER BY id DESC LIMIT 1");
  }
  void ExpectChainIntact() {
    auto v = service_->VerifyAuditLog(Ctx());
    ASSERT_TRUE(v.ok()) << v.error().Text();
    EXPECT_TRUE(v->valid) << v->reason;
  }

  // Atomic because the service's clock may read it while the test moves it. It starts an hour past
  // the epoch, so a zero time point already lies in the past.
  std::atomic<auth::SteadyClock::time_point> now_{auth::SteadyClock::time_point() + std::chrono::hours(1)};
  std::shared_ptr<const secret::Box> box_;
  std::unique_ptr<auth::Service> service_;
  std::unique_ptr<Front> front_;
};

}  // namespace ostrel::api::testing
