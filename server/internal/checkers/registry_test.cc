/*
 * Checks the filled registry, replacement of a checker, and the rules that turn a raw outcome into
 * a result. The registry tests look checkers up by name and compare pointers to tell shared
 * instances from separate ones. The verdict tests run mostly upside down, where an outcome that
 * merely failed would become a success and one that was not attempted must not.
 */
#include "server/internal/checkers/registry.h"

#include <gtest/gtest.h>

#include "server/internal/checkers/database.h"
#include "server/internal/checkers/group.h"
#include "server/internal/checkers/push.h"

namespace ostrel::checkers {
namespace {

constexpr const char* kTypes[] = {"http",  "https",  "tcp",      "dns",    "tls",   "icmp",     "push",
                                  "group", "docker", "postgres", "mysql",  "redis", "mongodb",  "sqlserver",
                                  "mssql", "grpc",   "mqtt",     "radius", "game",  "mikrotik", "unifi"};

TEST(RegistryTest, KnowsEveryTypeAndNoOther) {
  auto reg = NewRegistry(netx::DefaultPolicy());
  // Equal counts plus a successful Get for each listed name prove that the registry holds these
  // names and no others.
  EXPECT_EQ(reg->Names().size(), std::size(kTypes));
  Target t;
  t.upside_down = true;
  for (const char* type : kTypes) {
    auto c = reg->Get(type);
    ASSERT_TRUE(c.ok()) << type;
    // Every checker answers with a result, even before its probe exists.
    Result r = RunCheck(**c, Context(), t);
    EXPECT_FALSE(r.diagnostic.empty()) << type;
  }
  auto smtp = reg->Get("smtp");
  ASSERT_FALSE(smtp.ok());
  // The wrapped error must still match the shared one, although its text also names the type.
  EXPECT_TRUE(smtp.error().Is(ErrUnknownCheckerType()));
  EXPECT_EQ(smtp.error().Text(), "unknown checker type: smtp");
  // Lookup is case-sensitive, so callers must pass the lower-case name.
  EXPECT_FALSE(reg->Get("HTTP").ok());

  // Names that share a factory still get separate instances.
  EXPECT_NE(reg->Get("http")->get(), reg->Get("https")->get());
  EXPECT_NE(reg->Get("postgres")->get(), reg->Get("mysql")->get());
  ASSERT_NE(reg->Push(), nullptr);
  ASSERT_NE(reg->Group(), nullptr);
  // The typed accessor and the lookup by name must reach one object; otherwise a check-in recorded
  // through Push() would be missed by the checker that Get returns.
  EXPECT_EQ(reg->Get("push")->get(), reg->Push().get());
  EXPECT_EQ(reg->Get("group")->get(), reg->Group().get());
  // The form's "mssql" is checked like the server's own "sqlserver".
  EXPECT_NE(std::dynamic_pointer_cast<DatabaseChecker>(*reg->Get("mssql")), nullptr);
  EXPECT_NE(reg->GetPolicy(), nullptr);
}

TEST(RegistryTest, PlaceholderNeverPassesEvenUpsideDown) {
  Target t;
  t.upside_down = true;
  // Null policy and limiter are fine here, since the placeholder reads nothing but the type name.
  Result r = NotImplementedChecker({"mqtt", nullptr, nullptr})->Check(Context(), t);
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(r.raw_success);
  EXPECT_EQ(r.diagnostic, "mqtt checks are not implemented yet");
}

TEST(RegistryTest, RegisterReplaces) {
  Registry reg(netx::DefaultPolicy());
  class Always final : public Checker {
   public:
    Result Check(const Context&, const Target& t) const override { return Verdict(t, true, {}, ""); }
  };
  reg.Register("tcp", NotImplementedChecker({"tcp", nullptr, nullptr}));
  // The first checker under "tcp" cannot succeed, so a success below proves that the second took
  // its place.
  reg.Register("tcp", std::make_shared<Always>());
  EXPECT_TRUE((*reg.Get("tcp"))->Check(Context(), Target{}).success);
}

TEST(VerdictTest, UpsideDownRule) {
  struct Case {
    bool ok, upside_down, success;
  };
  // Success is the raw outcome, inverted when upside_down is set: a failed check on an upside-down
  // target succeeds, while raw_success keeps the plain outcome.
  const Case cases[] = {{true, false, true}, {true, true, false}, {false, false, false}, {false, true, true}};
  for (const Case& c : cases) {
    Target t;
    t.upside_down = c.upside_down;
    Result r = Verdict(t, c.ok, {}, "");
    EXPECT_EQ(r.raw_success, c.ok);
    EXPECT_EQ(r.success, c.success);
  }
}

TEST(VerdictTest, ThrowingCheckerBecomesNotAttempted) {
  class Throws final : public Checker {
   public:
    Result Check(const Context&, const Target&) const override { throw std::runtime_error("boom at 10.1.2.3"); }
  };
  Target t;
  t.upside_down = true;
  // Called through RunCheck, which catches the exception; calling Check directly would let it
  // escape. The address in the exception's message must be redacted too.
  Result r = RunCheck(Throws(), Context(), t);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.diagnostic, "internal checker error: boom at [ip-redacted]");
}

}  // namespace
}  // namespace ostrel::checkers
