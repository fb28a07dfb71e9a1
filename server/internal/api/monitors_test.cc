// The monitor and push routes over loopback HTTP against a real database,
// scheduler and push checker.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/pkg/runtime/json.h"
#include "server/internal/api/monitors_common.h"
#include "server/internal/api/monitors_list_kept.h"
#include "server/internal/api/testing/router_fixture.h"
#include "server/internal/auth/crypto.h"
#include "server/internal/checkers/push.h"
#include "server/internal/checkers/registry.h"
#include "server/internal/scheduler/scheduler.h"

namespace ostrel::api {
namespace {

using httpd::testing::Reply;
using testing::Front;

json::Value Obj(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

std::string Repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// An array nested depth levels deep.
std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// --- configuration and masking, without a server ---------------------------

TEST(MonitorConfig, Normalise) {
  struct Case {
    std::string name;
    std::string config;  // the request's config value as JSON; "" when absent
    std::string url, hostname;
    int32_t port = 0;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"object kept", R"({"host":"a"})", "", "", 0, R"({"host":"a"})"},
      {"string holding json", R"(" {\"host\":\"a\"} ")", "", "", 0, R"({"host":"a"})"},
      {"base64 of json", R"("eyJob3N0IjoiYSJ9")", "", "", 0, R"({"host":"a"})"},
      {"base64 with line breaks", R"("eyJob3N0\r\nIjoiYSJ9")", "", "", 0, R"({"host":"a"})"},
      {"neither stays a string", R"("not json")", "", "", 0, R"("not json")"},
      {"unpadded base64 stays a string", R"("eyJhIjoxfQ")", "", "", 0, R"("eyJhIjoxfQ")"},
      {"absent, built from url and port", "", "http://x", "", 8080, R"({"port":8080,"url":"http://x"})"},
      {"empty object, built from hostname", "{ }", "", "h", 0, R"({"hostname":"h"})"},
      {"null and nothing to build from", "null", "", "", 0, "null"},
      {"array kept", "[1]", "http://x", "", 0, "[1]"},
  };
  for (const auto& c : cases) {
    json::Value in = c.config.empty() ? json::Value() : Obj(c.config);
    EXPECT_EQ(monitors::NormaliseConfig(in, c.url, c.hostname, c.port), Obj(c.want)) << c.name;
  }
}

TEST(MonitorConfig, MaskEveryKindOfCredential) {
  struct Case {
    std::string name, stored, want;
  };
  const std::vector<Case> cases = {
      {"named members", R"({"password":"p","api_token":"t","token":"x","basic_auth_pass":"b","bearer_token":"z"})",
       R"({"api_token":"********","basic_auth_pass":"********","bearer_token":"********","password":"********","token":"********"})"},
      {"empty password stays empty", R"({"password":"","host":"r1"})", R"({"host":"r1","password":""})"},
      {"snmp community", R"({"snmp_community":"public","community":"c"})",
       R"({"community":"********","snmp_community":"********"})"},
      {"other secrets", R"({"client_secret":"s","private_key":"k"})",
       R"({"client_secret":"********","private_key":"********"})"},
      {"credential headers only",
       R"({"headers":{"Authorization":"Basic x","Cookie":"a=b","X-Api-Key":"k","Accept":"text/html"}})",
       R"({"headers":{"Accept":"text/html","Authorization":"********","Cookie":"********","X-Api-Key":"********"}})"},
      {"url password", R"({"url":"https://me:s3cret@host:8443/p?q=a%20b"})",
       R"({"url":"https://me:********@host:8443/p?q=a%20b"})"},
      {"url without password", R"({"url":"https://me@host/p"})", R"({"url":"https://me@host/p"})"},
      {"dsn url", R"({"dsn":"postgres://u:pw@db:5432/x?sslmode=disable"})",
       R"({"dsn":"postgres://u:********@db:5432/x?sslmode=disable"})"},
      {"dsn keywords", R"({"dsn":"host=db user=u password='a b' dbname=x"})",
       R"({"dsn":"host=db user=u password=******** dbname=x"})"},
      {"dsn semicolons", R"({"dsn":"Server=db;User Id=u;Password=pw;Database=x"})",
       R"({"dsn":"Server=db;User Id=u;Password=********;Database=x"})"},
      {"escapes kept by the writer", R"({"keyword":"<a&b>"})", R"({"keyword":"\u003ca\u0026b\u003e"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(monitors::MaskConfig(c.stored), c.want) << c.name;
  EXPECT_EQ(monitors::MaskConfig(R"("a string")"), R"("a string")");
  EXPECT_EQ(monitors::MaskConfig("[1,2]"), "[1,2]");
}

TEST(MonitorConfig, Base64IsStrict) {
  EXPECT_EQ(monitors::DecodeBase64("YQ=="), "a");
  EXPECT_EQ(monitors::DecodeBase64("YWI="), "ab");
  EXPECT_EQ(monitors::DecodeBase64("YWJj"), "abc");
  EXPECT_FALSE(monitors::DecodeBase64("YQ"));
  EXPECT_FALSE(monitors::DecodeBase64("Y==="));
  EXPECT_FALSE(monitors::DecodeBase64("YQ=a"));
  EXPECT_FALSE(monitors::DecodeBase64("Y-_a"));
}

TEST(KeptListAnswer, ServedOnlyForTheDigestItWasBuiltFrom) {
  const store::gen::MonitorVersionsDigest built{2, 77};
  monitors::KeptListAnswer kept;
  EXPECT_EQ(kept.Find({}), nullptr);  // nothing kept yet, not even for no monitors
  EXPECT_EQ(kept.Find(built), nullptr);
  auto answer = std::make_shared<const monitors::ListAnswer>(monitors::ListAnswer{"[]\n", "\"t\""});
  kept.Keep(built, answer);
  EXPECT_EQ(kept.Find(built), answer);
  EXPECT_EQ(kept.Find({2, 78}), nullptr);
  EXPECT_EQ(kept.Find({3, 77}), nullptr);
  kept.Keep({3, 77}, answer);
  EXPECT_EQ(kept.Find(built), nullptr);
}

// --- over HTTP --------------------------------------------------------------

class MonitorRoutes : public testing::RouterFixture {
 protected:
  void SetUp() override {
    RouterFixture::SetUp();
    if (HasFatalFailure()) return;
    registry_ = checkers::NewRegistry(netx::DefaultPolicy());
    push_ = registry_->Push();
    ASSERT_NE(push_, nullptr);
    scheduler_ = std::make_unique<scheduler::Scheduler>(StoreRef().Pool(), registry_,
                                                        scheduler::Options{.workers = 2, .queue_capacity = 16});
    Serve(DepsWith(registry_));
    admin_ = AddUser("root", "admin");
  }

  // A push monitor answering to token.
  int64_t AddPushMonitor(const std::string& token) {
    auto m = Q().CreateMonitor(Ctx(), {.name = "push " + token,
                                       .type = "push",
                                       .config = R"({"grace_period_s":60})",
                                       .enabled = false,
                                       .interval_s = 60,
                                       .timeout_s = 10,
                                       .fail_threshold = 1,
                                       .resend_interval_s = 3600,
                                       .push_token_hash = auth::Sha256(token)});
    EXPECT_TRUE(m.ok()) << m.error().Text();
    return m.ok() ? m->id : 0;
  }

  std::shared_ptr<checkers::Registry> registry_;
  std::shared_ptr<checkers::PushChecker> push_;
};

TEST_F(MonitorRoutes, CreateRefusals) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const std::string base = R"("type":"tcp","config":{"host":"127.0.0.1","port":1})";
  const std::vector<Case> cases = {
      {"not json", 400, "invalid json request body"},
      {R"({"name":"a","type":"tcp","interval_s":5.5})", 400, "invalid json request body"},
      {R"({"name":"a","type":"tcp","interval_s":3000000000})", 400, "invalid json request body"},
      {R"({"name":"   ",)" + base + "}", 400, "monitor name cannot be empty"},
      {R"({"name":")" + std::string(256, 'n') + "\"," + base + "}", 400, "monitor name cannot exceed 255 characters"},
      {R"({"name":"a","type":" "})", 400, "monitor type is required"},
      {R"({"name":"a",)" + base + R"(,"interval_s":4})", 400, "interval_s must be between 5 and 86400 seconds"},
      {R"({"name":"a",)" + base + R"(,"interval_s":86401})", 400, "interval_s must be between 5 and 86400 seconds"},
      {R"({"name":"a",)" + base + R"(,"timeout_s":-1})", 400, "timeout_s must be between 1 and 300 seconds"},
      {R"({"name":"a",)" + base + R"(,"interval_s":5,"timeout_s":6})", 400, "timeout_s cannot exceed interval_s"},
      {R"({"name":"a",)" + base + R"(,"max_retries":11})", 400, "max_retries must be between 0 and 10"},
      // Within the checks above but outside the table's own rules.
      {R"({"name":")" + std::string(255, 'n') + "\"," + base + "}", 400, "monitor name cannot exceed 100 characters"},
      {R"({"name":")" + Repeat("\u00e9", 101) + "\"," + base + "}", 400, "monitor name cannot exceed 100 characters"},
      {R"({"name":"a\u0000b",)" + base + "}", 400, "monitor name cannot contain NUL characters"},
      {R"({"name":"a","type":"tcp\u0000","config":{"port":1}})", 400, "monitor type cannot contain NUL characters"},
      {R"({"name":"a",)" + base + R"(,"interval_s":9,"timeout_s":5})", 400,
       "interval_s must be between 10 and 86400 seconds"},
      {R"({"name":"a",)" + base + R"(,"interval_s":100,"timeout_s":61})", 400,
       "timeout_s must be between 1 and 60 seconds"},
      {R"({"name":"a",)" + base + R"(,"max_retries":4})", 400, "max_retries must be between 0 and 3"},
      {R"({"name":"no config","type":"tcp"})", 400, "monitor config is required"},
      {R"({"name":"a","type":"tcp","config":{"host":"x\u0000"}})", 400, "monitor config cannot contain NUL characters"},
      {R"({"name":"a","type":"tcp","config":[{"k\u0000":1}]})", 400, "monitor config cannot contain NUL characters"},
      {R"({"name":"a","type":"tcp","config":"{\"host\":\"\\u0000\"}"})", 400,
       "monitor config cannot contain NUL characters"},
      {R"({"name":"a",)" + base + R"(,"parent_id":999999})", 400, "parent_id does not name an existing monitor"},
      // Nesting beyond the limit is refused before anything walks it.
      {R"({"name":"a","type":"tcp","config":)" + Nested(json::kMaxDepth) + "}", 400, "invalid json request body"},
      {R"({"name":"a","type":"tcp","config":)" + Nested(30000) + "}", 400, "invalid json request body"},
  };
  for (const auto& c : cases) {
    auto r = AsAdmin("POST", "/api/v1/monitors", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80) << " " << r.body;
    EXPECT_EQ(ErrorOf(r), c.error) << c.body.substr(0, 80);
  }
  EXPECT_EQ(SqlValue("SELECT count(*) FROM monitors"), "0");
}

// A name is printed on terminals, so none of its characters may control one;
// blanks around it are trimmed as before, and other text stays allowed.
TEST_F(MonitorRoutes, CreateRefusesControlCharactersInNames) {
  const std::string refused = "monitor name cannot contain control characters";
  const std::pair<std::string, std::string> cases[] = {
      {R"(esc\u001b[2J\u001b]0;pwned\u0007\rX)", refused},
      {R"(a\u001bb)", refused},
      {R"(bell\u0007)", refused},
      {R"(a\rb)", refused},
      {R"(two\nlines)", refused},
      {R"(tab\tstop)", refused},
      {R"(del\u007f)", refused},
      {R"(csi\u009b2J)", refused},  // C1: a terminal's CSI in one character
      {R"(\t trimmed \r\n)", ""},
      {R"(Z\u00fcrich \u2713 \u00a0 C:\\web)", ""},
  };
  for (const auto& [name, want_error] : cases) {
    auto r = AsAdmin("POST", "/api/v1/monitors", R"({"name":")" + name + R"(","type":"tcp","config":{"port":1}})");
    EXPECT_EQ(r.status, want_error.empty() ? 201 : 400) << name << " " << r.body;
    EXPECT_EQ(ErrorOf(r), want_error) << name;
  }
  EXPECT_EQ(SqlValue("SELECT string_agg(name, '|' ORDER BY id) FROM monitors"),
            "trimmed|Z\u00fcrich \u2713 \u00a0 C:\\web");
}

TEST_F(MonitorRoutes, CreateAcceptsTheTableLimits) {
  auto parent = AsAdmin("POST", "/api/v1/monitors", R"({"name":"parent","type":"tcp","config":{"port":1}})");
  ASSERT_EQ(parent.status, 201) << parent.body;
  const std::string parent_id = std::to_string(BodyOf(parent)["id"].get<int64_t>());
  // 100 two-byte characters, the deepest body admitted, every range at its edge.
  auto r = AsAdmin("POST", "/api/v1/monitors",
                   R"({"name":")" + Repeat("\u00e9", 100) + R"(","type":"tcp","config":{"deep":)" +
                       Nested(json::kMaxDepth - 2) + R"(},"interval_s":10,"timeout_s":10,"max_retries":3,)" +
                       R"("parent_id":)" + parent_id + "}");
  ASSERT_EQ(r.status, 201) << r.body.substr(0, 200);
  EXPECT_EQ(BodyOf(r)["parent_id"], BodyOf(parent)["id"]);
  // A monitor type without a checker is stored as it is, as before.
  EXPECT_EQ(AsAdmin("POST", "/api/v1/monitors", R"({"name":"b","type":"no-such-type","config":{"a":1}})").status, 201);
}

TEST_F(MonitorRoutes, TableRefusalThatReachesTheDatabaseIsABadRequest) {
  // A rule only the table knows stands for any the handler does not check.
  Sql("ALTER TABLE monitors ADD CONSTRAINT test_only CHECK (type <> 'refused')");
  auto r = AsAdmin("POST", "/api/v1/monitors", R"({"name":"a","type":"refused","config":{"port":1}})");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(ErrorOf(r), "failed to create monitor");
}

TEST_F(MonitorRoutes, CreateStoresDefaultsAndMasksCredentials) {
  auto r = AsAdmin(
      "POST", "/api/v1/monitors",
      R"({"name":" router ","type":"mikrotik","interval_s":0,"timeout_s":0,"fail_threshold":9,)"
      R"("resend_interval_s":100,"config":"{\"host\":\"10.0.0.1\",\"password\":\"pw\",\"api_token\":\"tk\"}"})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto created = Obj(r.body);
  const int64_t id = created["id"].get<int64_t>();
  EXPECT_EQ(created["name"], "router");
  EXPECT_EQ(created["enabled"], false);
  EXPECT_EQ(created["interval_s"], 60);
  EXPECT_EQ(created["timeout_s"], 10);
  // The device's credentials moved into its sealed envelope.
  EXPECT_EQ(created["config"], R"({"host":"10.0.0.1"})");
  EXPECT_FALSE(created.contains("parent_id"));

  EXPECT_EQ(SqlValue("SELECT config::text || ' ' || fail_threshold || ' ' || resend_interval_s || ' ' || created_by "
                     "FROM monitors WHERE id = " +
                     std::to_string(id)),
            R"({"host": "10.0.0.1"} 1 3600 )" + std::to_string(admin_));
  auto row = Q().GetMonitorByID(Ctx(), id);
  ASSERT_TRUE(row.ok() && row->secrets_ct);
  auto opened = box_->Decrypt(*row->secrets_ct, "monitor", "monitors", "secrets_ct", std::to_string(id));
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  EXPECT_EQ(*opened, R"({"password":"pw","api_token":"tk"})");

  auto got = AsAdmin("GET", "/api/v1/monitors/" + std::to_string(id));
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(Obj(got.body)["config"], created["config"]);
  auto list = AsAdmin("GET", "/api/v1/monitors");
  ASSERT_EQ(list.status, 200);
  auto all = Obj(list.body);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["config"], created["config"]);
}

TEST_F(MonitorRoutes, ReadDeleteAndCheckStatuses) {
  EXPECT_EQ(AsAdmin("GET", "/api/v1/monitors").body, "[]\n");
  struct Case {
    std::string method, path;
    int status;
    std::string error;  // prefix
  };
  const std::vector<Case> cases = {
      {"GET", "/api/v1/monitors/abc", 400, "invalid monitor ID"},
      {"GET", "/api/v1/monitors/999", 404, "monitor not found"},
      {"DELETE", "/api/v1/monitors/x", 400, "invalid monitor ID"},
      {"DELETE", "/api/v1/monitors/999", 204, ""},
      {"POST", "/api/v1/monitors/1.5/check", 400, "invalid monitor ID"},
      {"POST", "/api/v1/monitors/999/check", 404, "monitor not found: "},
  };
  for (const auto& c : cases) {
    auto r = AsAdmin(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.body;
    EXPECT_EQ(ErrorOf(r).substr(0, c.error.size()), c.error) << c.path;
    if (c.status == 204) {
      EXPECT_EQ(r.body, "");
    }
  }
  // Without credentials nothing is served; a plain user may read but not write.
  EXPECT_EQ(Send("GET", "/api/v1/monitors").status, 401);
  const int64_t user = AddUser("plain", "user");
  EXPECT_EQ(Send("GET", "/api/v1/monitors", "", {Bearer(user)}).status, 200);

  const int64_t id = AddPushMonitor("tok");
  EXPECT_EQ(AsAdmin("DELETE", "/api/v1/monitors/" + std::to_string(id)).status, 204);
  EXPECT_EQ(AsAdmin("GET", "/api/v1/monitors/" + std::to_string(id)).status, 404);
}

// The list is assembled from kept parts: it must follow every write,
// including writes this server did not make, and keep the wire form of a
// single read.
TEST_F(MonitorRoutes, ListFollowsWritesFromAnywhere) {
  auto ids_and_form = [&] {
    auto list = AsAdmin("GET", "/api/v1/monitors");
    EXPECT_EQ(list.status, 200);
    std::string expected = "[";
    std::vector<std::string> names;
    for (const auto& m : Obj(list.body)) {
      auto one = AsAdmin("GET", "/api/v1/monitors/" + std::to_string(m["id"].get<int64_t>()));
      expected += (expected.size() > 1 ? "," : "") + one.body.substr(0, one.body.size() - 1);
      names.push_back(m["name"].get<std::string>());
    }
    EXPECT_EQ(list.body, expected + "]\n");
    return names;
  };
  using Names = std::vector<std::string>;
  const int64_t a = AddPushMonitor("a");
  AddPushMonitor("b");
  EXPECT_EQ(ids_and_form(), (Names{"push a", "push b"}));

  // Another instance renames one (leaving updated_at alone) and adds one.
  Sql("UPDATE monitors SET name = 'renamed <a>' WHERE id = " + std::to_string(a));
  AddPushMonitor("c");
  EXPECT_EQ(ids_and_form(), (Names{"renamed <a>", "push b", "push c"}));

  // Many new rows at once take the full read; a delete elsewhere is seen too.
  Sql("INSERT INTO monitors (name, type, config, interval_s, timeout_s) "
      "SELECT 'bulk ' || i, 'tcp', '{\"password\":\"pw\"}', 60, 10 FROM generate_series(1, 6) i");
  Sql("DELETE FROM monitors WHERE id = " + std::to_string(a));
  auto names = ids_and_form();
  ASSERT_EQ(names.size(), 8u);
  EXPECT_EQ(names[0], "push b");
  EXPECT_EQ(names[7], "bulk 6");
  EXPECT_EQ(Obj(AsAdmin("GET", "/api/v1/monitors").body)[7]["config"], R"({"password":"********"})");

  ASSERT_EQ(AsAdmin("DELETE", "/api/v1/monitors/" + std::to_string(a + 1)).status, 204);
  EXPECT_EQ(ids_and_form().size(), 7u);
}

TEST_F(MonitorRoutes, ListAnswersNotModifiedForItsTag) {
  const int64_t a = AddPushMonitor("a");
  auto first = AsAdmin("GET", "/api/v1/monitors");
  const std::string tag = first.Header("ETag");
  ASSERT_EQ(tag.substr(0, 2), "W/");
  const std::string bearer = Bearer(admin_);
  struct Case {
    std::string if_none_match;
    int status;
  };
  const Case cases[] = {
      {tag, 304}, {tag.substr(2), 304}, {"\"x\", " + tag, 304}, {"*", 304}, {"\"x\"", 200}, {"", 200},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers = {bearer};
    if (!c.if_none_match.empty()) headers.push_back("If-None-Match: " + c.if_none_match);
    auto r = Send("GET", "/api/v1/monitors", "", headers);
    EXPECT_EQ(r.status, c.status) << c.if_none_match;
    EXPECT_EQ(r.Header("ETag"), tag);
    EXPECT_EQ(r.body, c.status == 304 ? "" : first.body);
  }

  // Every check moves the last check time; only a change of health (or of
  // when it began) or of a monitor makes a held list stale.
  struct Step {
    std::string sql;  // run against monitor a's stored state
    bool stale;
  };
  const std::string where = " WHERE monitor_id = " + std::to_string(a);
  const Step steps[] = {
      {"INSERT INTO monitor_state (monitor_id, health, since, last_check_at) VALUES (" + std::to_string(a) +
           ", 'up', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
       true},
      {"UPDATE monitor_state SET last_check_at = last_check_at + interval '20 seconds'" + where, false},
      {"UPDATE monitor_state SET last_check_at = last_check_at + interval '20 seconds'" + where, false},
      {"UPDATE monitor_state SET health = 'down', since = last_check_at" + where, true},
      {"UPDATE monitor_state SET health = 'up', since = last_check_at + interval '20 seconds'" + where, true},
  };
  std::string held = tag;
  for (const auto& step : steps) {
    Sql(step.sql);
    auto fresh = Send("GET", "/api/v1/monitors", "", {bearer});
    auto conditional = Send("GET", "/api/v1/monitors", "", {bearer, "If-None-Match: " + held});
    EXPECT_EQ(conditional.status, step.stale ? 200 : 304) << step.sql;
    EXPECT_EQ(conditional.Header("ETag"), fresh.Header("ETag")) << step.sql;
    EXPECT_EQ(fresh.Header("ETag") != held, step.stale) << step.sql;
    // A whole answer always shows the state as it is.
    auto at = Time::ParseRfc3339(Obj(fresh.body)[0]["last_check_at"].get<std::string>());
    ASSERT_TRUE(at.ok()) << fresh.body;
    EXPECT_EQ(std::to_string(at->Unix()),
              SqlValue("SELECT extract(epoch FROM last_check_at)::bigint FROM monitor_state" + where))
        << step.sql;
    held = fresh.Header("ETag");
  }
  // So does a new monitor.
  AddPushMonitor("b");
  auto changed = Send("GET", "/api/v1/monitors", "", {bearer, "If-None-Match: " + held});
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.Header("ETag"), held);
}

// The whole answer is kept while nothing listed changed: each change of a
// monitor's row or stored state must reach the very next list, for every
// caller.
TEST_F(MonitorRoutes, KeptListFollowsEveryChange) {
  const int64_t a = AddPushMonitor("a");
  const std::string id = std::to_string(a);
  ASSERT_TRUE(Q().UpsertMonitorState(Ctx(), {.monitor_id = a,
                                             .health = "up",
                                             .since = Time::FromUnix(1700000000, 0),
                                             .last_check_at = Time::FromUnix(1700000000, 0),
                                             .next_check_at = Time::FromUnix(1700000060, 0)})
                  .ok());
  const std::string reader = Bearer(AddUser("reader", "user"));
  struct Case {
    std::string sql, key, expected;  // expected "" when key must be absent
  };
  const Case cases[] = {
      {"UPDATE monitor_state SET health = 'down'", "health", "down"},
      {"UPDATE monitor_state SET last_check_at = '2023-11-14T22:13:21.5Z'", "last_check_at", "2023-11-14T22:13:21.5Z"},
      {"UPDATE monitors SET name = 'renamed'", "name", "renamed"},
      {"DELETE FROM monitor_state", "health", ""},
  };
  for (const auto& c : cases) {
    const std::string before = AsAdmin("GET", "/api/v1/monitors").body;
    ASSERT_EQ(Send("GET", "/api/v1/monitors", "", {reader}).body, before);
    Sql(c.sql + (c.sql.find("monitors ") != std::string::npos ? " WHERE id = " : " WHERE monitor_id = ") + id);
    for (const auto& caller : {Bearer(admin_), reader}) {
      auto list = Obj(Send("GET", "/api/v1/monitors", "", {caller}).body);
      ASSERT_EQ(list.size(), 1u) << c.sql;
      if (c.expected.empty()) {
        EXPECT_FALSE(list[0].contains(c.key)) << c.sql << " " << list[0].dump();
      } else if (c.key == "last_check_at") {
        auto at = Time::ParseRfc3339(list[0][c.key].get<std::string>());
        ASSERT_TRUE(at.ok()) << list[0].dump();
        EXPECT_EQ(at->UnixMilli(), Time::ParseRfc3339(c.expected)->UnixMilli());
      } else {
        EXPECT_EQ(list[0][c.key], c.expected) << c.sql;
      }
    }
  }
}

TEST_F(MonitorRoutes, PushCheckInThenManualCheck) {
  const int64_t id = AddPushMonitor("secret-token");
  const std::string check = "/api/v1/monitors/" + std::to_string(id) + "/check";

  // No check-in yet: the manual check is recorded as a failure.
  auto before = AsAdmin("POST", check);
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(Obj(before.body)["success"], false);

  struct Case {
    std::string method, path;
    std::vector<std::string> headers;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/push/wrong", {}, 404, "404 page not found\n"},
      {"POST", "/push", {}, 404, "404 page not found\n"},
      {"POST", "/push", {"Authorization: Basic secret-token"}, 404, "404 page not found\n"},
      {"GET", "/push/secret-token", {}, 200, "{\"status\":\"ok\"}\n"},
      {"POST", "/push/secret-token", {}, 200, "{\"status\":\"ok\"}\n"},
      {"POST", "/push", {"X-Push-Token: secret-token"}, 200, "{\"status\":\"ok\"}\n"},
      {"POST", "/push", {"Authorization: BEARER  secret-token "}, 200, "{\"status\":\"ok\"}\n"},
      {"POST", "/push", {"Authorization: bearer secret-token"}, 200, "{\"status\":\"ok\"}\n"},
  };
  for (const auto& c : cases) {
    auto r = Send(c.method, c.path, "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
  }
  auto up = AsAdmin("POST", check);
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(Obj(up.body)["success"], true);

  ASSERT_EQ(Send("GET", "/push/secret-token?status=down&msg=disk+full").status, 200);
  auto down = AsAdmin("POST", check);
  ASSERT_EQ(down.status, 200);
  auto result = Obj(down.body);
  EXPECT_EQ(result["success"], false);
  EXPECT_NE(result["diagnostic"].get<std::string>().find("disk full"), std::string::npos) << down.body;
  EXPECT_NE(SqlValue("SELECT count(*) FROM heartbeats WHERE monitor_id = " + std::to_string(id)), "0");
}

TEST_F(MonitorRoutes, ListCarriesTheStoredStateOfCheckedMonitors) {
  const int64_t checked = AddPushMonitor("a");
  AddPushMonitor("b");
  for (const auto& m : Obj(AsAdmin("GET", "/api/v1/monitors").body)) {
    EXPECT_FALSE(m.contains("health")) << m.dump();
    EXPECT_FALSE(m.contains("last_check_at")) << m.dump();
  }
  // No check-in yet: the check fails and the state is recorded.
  ASSERT_EQ(AsAdmin("POST", "/api/v1/monitors/" + std::to_string(checked) + "/check").status, 200);
  auto list = Obj(AsAdmin("GET", "/api/v1/monitors").body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], checked);
  const std::string where = " FROM monitor_state WHERE monitor_id = " + std::to_string(checked);
  EXPECT_EQ(list[0]["health"], SqlValue("SELECT health" + where));
  EXPECT_NE(list[0]["health"], "up");
  auto at = Time::ParseRfc3339(list[0]["last_check_at"].get<std::string>());
  ASSERT_TRUE(at.ok()) << list[0].dump();
  EXPECT_EQ(SqlValue("SELECT floor(extract(epoch FROM last_check_at))::bigint" + where), std::to_string(at->Unix()));
  EXPECT_FALSE(list[1].contains("health")) << list[1].dump();
  EXPECT_FALSE(list[1].contains("last_check_at"));
}

TEST(PushWithoutDatabase, AnswersUnavailable) {
  RouterDeps deps = testing::BareDeps();
  Front front(NewRouter(deps));
  auto r = httpd::testing::Get(front.Url("/push/any"));
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(httpd::testing::Get(front.Url("/push/")).status, 404);
}

}  // namespace
}  // namespace ostrel::api
