// Test support for the sign-in and user routes: the whole router over
// loopback HTTP and a fresh database, with a secret box for second factors
// and a steady clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/pkg/runtime/text.h"
#include "server/internal/api/testing/router_fixture.h"
#include "server/internal/auth/tokens.h"

namespace ostrel::api::testing {

using httpd::testing::Call;
using httpd::testing::Reply;

inline constexpr char kPlain[] = "text/plain; charset=utf-8";
inline constexpr char kJson[] = "application/json; charset=utf-8";
// A base32 second-factor secret.
inline constexpr char kTotpSecret[] = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";

class AccountsFront : public RouterFixture {
 protected:
  AccountsFront() {
    clock_ = [this] { return now_.load(); };
  }
  void SetUp() override {
    RouterFixture::SetUp();
    if (HasFatalFailure()) return;
    RouterDeps deps = Deps();
    deps.readiness = [this](const Context& ctx) { return StoreRef().Ping(ctx); };
    Serve(deps);
  }

  // Past every throttle window.
  void QuietPeriod() { now_ = now_.load() + std::chrono::minutes(20); }

  int64_t AddUser(const std::string& name, const std::string& role, bool totp_required = false) {
    return CreateUser(name, name + " D", role, totp_required);
  }

  // A confirmed second factor (kTotpSecret) sealed as the server opens it.
  void AddTotp(int64_t user_id, int64_t last_step = 0) {
    auto ct = box_->Seal(kTotpSecret, "totp", "user_totp", "secret_ct", std::to_string(user_id));
    ASSERT_TRUE(ct.ok()) << ct.error().Text();
    Sql("INSERT INTO user_totp (user_id, secret_ct, confirmed_at, last_step) VALUES (" + std::to_string(user_id) +
        ", '" + *ct + "', now(), " + std::to_string(last_step) + ")");
  }

  // A browser form post: the pre-session CSRF cookie and its echo.
  Reply BrowserPost(const std::string& path, std::string body, std::vector<std::string> headers = {}) {
    headers.push_back("Cookie: __Host-os_csrf=csrf-value");
    headers.push_back("X-CSRF-Token: csrf-value");
    return Send("POST", path, std::move(body), std::move(headers));
  }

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

  std::atomic<auth::SteadyClock::time_point> now_{auth::SteadyClock::time_point() + std::chrono::hours(1)};
};

}  // namespace ostrel::api::testing
