// Test support: a fresh database, a secret box and a quickly hashing
// authentication service, with users, their bearer tokens and a router served
// over loopback HTTP on demand.
//
//   class MyRoutes : public ostrel::api::testing::RouterFixture {
//    protected:
//     void SetUp() override {
//       RouterFixture::SetUp();
//       scheduler_ = ...;         // when the test needs its own
//       RouterDeps deps = Deps();  // the database parts, box and registry
//       Serve(deps);
//       admin_ = AddUser("root", "admin");  // AsAdmin's caller
//     }
//   };
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/runtime/json.h"
#include "server/internal/api/router.h"
#include "server/internal/api/testing/test_front.h"
#include "server/internal/auth/service.h"
#include "server/internal/scheduler/scheduler.h"
#include "server/internal/store/testing/test_database.h"

namespace ostrel::api::testing {

// A concrete path for a route pattern: every parameter and wildcard filled.
std::string PathFor(std::string_view pattern);

// What every start-up has, a database or not: a secret box and the checker
// registry over the default outbound policy (made once per process).
RouterDeps BareDeps();

class RouterFixture : public store::testing::DatabaseTest {
 protected:
  void SetUp() override;
  void TearDown() override;  // stops the front, then the scheduler, then drops the database

  // What every router here is built on: the service, the queries,
  // scheduler_ (made over the registry, not started, unless the test made
  // its own) and the box, with BareDeps' registry or the given one.
  RouterDeps Deps();
  RouterDeps DepsWith(std::shared_ptr<checkers::Registry> registry);
  // Serves a router built from deps at front_ (replacing any earlier one).
  void Serve(const RouterDeps& deps);

  // A user signing in with Password(name), shown under its own name; its id
  // (0 after a failed expectation).
  int64_t AddUser(const std::string& name, const std::string& role) { return CreateUser(name, name, role); }
  int64_t CreateUser(const std::string& name, const std::string& display_name, const std::string& role,
                     bool totp_required = false);
  static std::string Password(const std::string& name) { return name + "-password-12"; }

  // A fresh access token of the user, bare and as a request header.
  std::string AccessToken(int64_t user_id);
  std::string Bearer(int64_t user_id) { return "Authorization: Bearer " + AccessToken(user_id); }

  httpd::testing::Reply Send(std::string method, const std::string& path, std::string body = "",
                             std::vector<std::string> headers = {});
  // A JSON request with admin_'s bearer token.
  httpd::testing::Reply AsAdmin(std::string method, const std::string& path, std::string body = "");

 public:
  // The {"error": ...} text of an answer, "" when it has none.
  static std::string ErrorOf(const httpd::testing::Reply& r);
  // The answer's body as JSON (a failed expectation when it is not).
  static json::Value BodyOf(const httpd::testing::Reply& r);

 protected:
  auth::ClockFn clock_;  // the service's clock when set before SetUp
  std::shared_ptr<const secret::Box> box_;
  std::unique_ptr<auth::Service> service_;
  std::unique_ptr<scheduler::Scheduler> scheduler_;
  std::unique_ptr<Front> front_;
  int64_t admin_ = 0;  // the administrator AsAdmin speaks for, when a fixture makes one
};

}  // namespace ostrel::api::testing
