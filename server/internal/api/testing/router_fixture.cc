/*
 * Builds routers for tests in two ways: from bare parts that need no database, or from a fixture
 * that puts an auth service and a scheduler over the test database. SetUp makes the secret box and
 * the service, DepsWith adds the scheduler and bundles them all, and Serve puts a router over that
 * bundle behind a front. Send then reaches it through the front's URL, so Serve must run before
 * any request. The remaining helpers make accounts and tokens directly through the service and
 * store, and read replies.
 */
#include "server/internal/api/testing/router_fixture.h"

#include <cstdlib>
#include <utility>

namespace ostrel::api::testing {

// Turns a route pattern into a concrete path: "/incidents/{id}/ack" becomes
// "/incidents/999999/ack". Only the first occurrence of each placeholder is replaced, and a
// trailing "*" becomes "x".
std::string PathFor(std::string_view pattern) {
  std::string p(pattern);
  for (auto [from, to] : {std::pair{"{id}", "999999"}, {"{token}", "abc"}, {"{public_id}", "x"}}) {
    if (auto i = p.find(from); i != std::string::npos) p.replace(i, std::string_view(from).size(), to);
  }
  if (p.ends_with("*")) p.back() = 'x';
  return p;
}

namespace {

struct BareParts {
  secret::Box box;
  std::shared_ptr<checkers::Registry> registry;
};

// Built once, on the first call, and shared by every later caller in the process.
const BareParts& Bare() {
  static const BareParts parts = [] {
    auto box = secret::NewBox("k1", {{"k1", std::string(32, 'k')}});
    if (!box.ok()) std::abort();
    return BareParts{*box, checkers::NewRegistry(netx::DefaultPolicy())};
  }();
  return parts;
}

}  // namespace

RouterDeps BareDeps() { return RouterDeps(Bare().box, *Bare().registry); }

void RouterFixture::SetUp() {
  DatabaseTest::SetUp();
  if (HasFatalFailure()) return;  // no database: the failure says why
  auto box = secret::NewBox("k1", {{"k1", std::string(32, 'k')}});
  ASSERT_TRUE(box.ok()) << box.error().Text();
  box_ = std::make_shared<const secret::Box>(*box);
  auth::ServiceOptions o;
  // Cheap hashing: the tests make many accounts.
  o.argon2 = auth::Argon2Params{.memory = 64, .iterations = 1, .parallelism = 1};
  // The clock is taken here, so a derived fixture must set clock_ before SetUp runs, for instance
  // in its constructor.
  o.clock = clock_;
  service_ = std::make_unique<auth::Service>(StoreRef().Pool(), box_, o);
}

void RouterFixture::TearDown() {
  // The router's handlers use the scheduler, and both use the database.
  front_.reset();
  scheduler_.reset();
  DatabaseTest::TearDown();
}

RouterDeps RouterFixture::Deps() { return DepsWith(Bare().registry); }

RouterDeps RouterFixture::DepsWith(std::shared_ptr<checkers::Registry> registry) {
  // The scheduler is made once per test, with the registry of the first call; later calls reuse it
  // and change only the registry in the returned deps.
  if (!scheduler_) {
    scheduler_ = std::make_unique<scheduler::Scheduler>(
        StoreRef().Pool(), registry, scheduler::Options{.workers = 1, .queue_capacity = 16, .secret_box = box_});
  }
  RouterDeps deps(*box_, *registry);
  deps.database.emplace(DatabaseParts{*service_, Q(), *scheduler_});
  return deps;
}

void RouterFixture::Serve(const RouterDeps& deps) {
  // Drops the old front before the new router is built, so the two never run side by side.
  front_.reset();
  front_ = std::make_unique<Front>(NewRouter(deps));
}

int64_t RouterFixture::CreateUser(const std::string& name, const std::string& display_name, const std::string& role,
                                  bool totp_required) {
  // The password is derived from the name, so a test can sign in knowing only the username.
  auto hash = service_->HashPassword(Password(name));
  EXPECT_TRUE(hash.ok()) << hash.error().Text();
  // A failure is recorded without stopping the test, and the caller gets id 0.
  if (!hash.ok()) return 0;
  auto u = Q().CreateUser(Ctx(), {.username = name,
                                  .display_name = display_name,
                                  .role = role,
                                  .password_hash = *hash,
                                  .totp_required = totp_required,
                                  .prefs = "{}"});
  EXPECT_TRUE(u.ok()) << u.error().Text();
  return u.ok() ? u->id : 0;
}

std::string RouterFixture::AccessToken(int64_t user_id) {
  auto pair = service_->IssueTokenPair(Ctx(), user_id, std::nullopt, "test");
  EXPECT_TRUE(pair.ok()) << pair.error().Text();
  return pair.ok() ? pair->access_token : "";
}

httpd::testing::Reply RouterFixture::Send(std::string method, const std::string& path, std::string body,
                                          std::vector<std::string> headers) {
  return httpd::testing::Do(httpd::testing::Call{.method = std::move(method),
                                                 .url = front_->Url(path),
                                                 .headers = std::move(headers),
                                                 .body = std::move(body),
                                                 .send_body = true});
}

httpd::testing::Reply RouterFixture::AsAdmin(std::string method, const std::string& path, std::string body) {
  return Send(std::move(method), path, std::move(body), {Bearer(admin_), "Content-Type: application/json"});
}

std::string RouterFixture::ErrorOf(const httpd::testing::Reply& r) {
  auto v = json::Parse(r.body);
  // Anything but a JSON object with an "error" key gives an empty string, without failing the
  // test.
  if (!v.ok() || !v->is_object() || !v->contains("error")) return "";
  return (*v)["error"].get<std::string>();
}

json::Value RouterFixture::BodyOf(const httpd::testing::Reply& r) {
  auto v = json::Parse(r.body);
  // Unlike ErrorOf, a body that does not parse fails the test and shows the raw text.
  EXPECT_TRUE(v.ok()) << r.body;
  return v.ok() ? *v : json::Value();
}

}  // namespace ostrel::api::testing
