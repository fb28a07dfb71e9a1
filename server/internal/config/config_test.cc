#include "server/internal/config/config.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "core/pkg/runtime/testing/temp_dir.h"

namespace ostrel::config {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using Vars = std::map<std::string, std::string, std::less<>>;

Environment Env(Vars vars, std::vector<std::string> key_files = {}) {
  Environment env;
  env.lookup = [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  env.default_key_files = std::move(key_files);
  return env;
}

// A temporary file removed with the test.
class TempFile {
 public:
  explicit TempFile(const std::string& content) : path_(dir_.Write("value", content)) {}
  const std::string& path() const { return path_; }

 private:
  const testing::TempDir dir_{"config"};
  const std::string path_;
};

Config MustLoad(Vars vars, std::vector<std::string> key_files = {}) {
  auto c = Load(Env(std::move(vars), std::move(key_files)));
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? *c : Config{};
}

const std::string kKeyB64 = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";  // "0123...cdef" x2
const std::string kKeyRaw = "0123456789abcdef0123456789abcdef";
const std::string kKeyHex = "3031323334353637383961626364656630313233343536373839616263646566";

TEST(LoadTest, DefaultsWithAnEmptyEnvironment) {
  Config c = MustLoad({{"OSTREL_HOST", ""}, {"OSTREL_PORT", ""}});
  EXPECT_EQ(c.host, "0.0.0.0");
  EXPECT_EQ(c.port, 3001);
  EXPECT_EQ(c.log_level, logging::Level::kInfo);
  EXPECT_EQ(c.db_host, "localhost");
  EXPECT_EQ(c.db_port, 5432);
  EXPECT_EQ(c.db_name, "ostrel");
  EXPECT_EQ(c.db_user, "ostrel_app");
  EXPECT_EQ(c.db_owning_user, "ostrel_owner");
  EXPECT_EQ(c.db_ssl_mode, "disable");
  EXPECT_EQ(c.db_max_conns, 25);
  EXPECT_EQ(c.db_min_conns, 5);
  EXPECT_EQ(c.db_max_conn_lifetime, hours(1));
  EXPECT_EQ(c.db_max_conn_idle_time, minutes(15));
  EXPECT_EQ(c.primary_master_key_id, "k1");
  EXPECT_TRUE(c.master_keys.empty()) << "a missing key fails the box later, not Load";
  EXPECT_TRUE(c.secure_cookies);
  EXPECT_TRUE(c.trusted_proxies.empty());
  EXPECT_EQ(c.server_command, "ostrel-server");
  EXPECT_EQ(c.AppDSN(), "postgres://ostrel_app:@localhost:5432/ostrel?sslmode=disable");
}

TEST(LoadTest, VariablesAndTheirRules) {
  struct Case {
    std::string name;
    Vars vars;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"addr port only",
       {{"OSTREL_HTTP_ADDR", ":8080"}},
       [](const Config& c) {
         EXPECT_EQ(c.host, "0.0.0.0");
         EXPECT_EQ(c.port, 8080);
       }},
      {"addr v6",
       {{"OSTREL_HTTP_ADDR", "[::1]:9000"}, {"OSTREL_PORT", "1"}},
       [](const Config& c) {
         EXPECT_EQ(c.host, "::1");
         EXPECT_EQ(c.port, 9000);
         EXPECT_EQ(c.ListenAddress(), "[::1]:9000");
       }},
      {"addr bare port",
       {{"OSTREL_HTTP_ADDR", "9000"}, {"OSTREL_HOST", "h"}},
       [](const Config& c) {
         EXPECT_EQ(c.host, "h");
         EXPECT_EQ(c.port, 9000);
       }},
      {"addr bad port",
       {{"OSTREL_HTTP_ADDR", "myhost:abc"}},
       [](const Config& c) {
         EXPECT_EQ(c.host, "myhost");
         EXPECT_EQ(c.port, 3001);
       }},
      {"addr unsplittable",
       {{"OSTREL_HTTP_ADDR", "a:b:c"}, {"OSTREL_PORT", "4000"}},
       [](const Config& c) {
         EXPECT_EQ(c.host, "0.0.0.0");
         EXPECT_EQ(c.port, 4000);
       }},
      {"host kept untrimmed", {{"OSTREL_HOST", " ::1"}}, [](const Config& c) { EXPECT_EQ(c.host, " ::1"); }},
      {"port not a number", {{"OSTREL_PORT", "abc"}}, [](const Config& c) { EXPECT_EQ(c.port, 3001); }},
      {"port with plus", {{"OSTREL_PORT", "+3002"}}, [](const Config& c) { EXPECT_EQ(c.port, 3002); }},
      {"port overflowing", {{"OSTREL_PORT", "99999999999999999999"}}, [](const Config& c) { EXPECT_EQ(c.port, 3001); }},
      {"level warning",
       {{"OSTREL_LOG_LEVEL", " WARNING "}},
       [](const Config& c) { EXPECT_EQ(c.log_level, logging::Level::kWarn); }},
      {"level debug",
       {{"OSTREL_LOG_LEVEL", "Debug"}},
       [](const Config& c) { EXPECT_EQ(c.log_level, logging::Level::kDebug); }},
      {"level unknown",
       {{"OSTREL_LOG_LEVEL", "verbose"}},
       [](const Config& c) { EXPECT_EQ(c.log_level, logging::Level::kInfo); }},
      {"owner follows app user",
       {{"OSTREL_DB_USER", "app"}},
       [](const Config& c) {
         EXPECT_EQ(c.db_user, "app");
         EXPECT_EQ(c.db_owning_user, "app");
       }},
      {"owner own user",
       {{"OSTREL_DB_USER", "app"}, {"OSTREL_DB_OWNER_USER", "own"}},
       [](const Config& c) { EXPECT_EQ(c.db_owning_user, "own"); }},
      {"durations",
       {{"OSTREL_DB_MAX_CONN_LIFETIME", "1h30m"}, {"OSTREL_DB_MAX_CONN_IDLE_TIME", "90"}},
       [](const Config& c) {
         EXPECT_EQ(c.db_max_conn_lifetime, minutes(90));
         EXPECT_EQ(c.db_max_conn_idle_time, minutes(15));
       }},
      {"pool sizes",
       {{"OSTREL_DB_MAX_CONNS", "7"}, {"OSTREL_DB_MIN_CONNS", "x"}},
       [](const Config& c) {
         EXPECT_EQ(c.db_max_conns, 7);
         EXPECT_EQ(c.db_min_conns, 5);
       }},
      {"lists",
       {{"OSTREL_NETX_DENIED_CIDRS", " 10.0.0.0/8 , ,192.168.0.0/16 "}, {"OSTREL_TRUSTED_PROXIES", "10.1.1.1"}},
       [](const Config& c) {
         EXPECT_EQ(c.denied_cidrs, (std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16"}));
         EXPECT_EQ(c.trusted_proxies, (std::vector<std::string>{"10.1.1.1"}));
         EXPECT_TRUE(c.allowed_cidrs.empty());
       }},
      {"cookies off", {{"OSTREL_SECURE_COOKIES", "FALSE"}}, [](const Config& c) { EXPECT_FALSE(c.secure_cookies); }},
      {"cookies 0", {{"OSTREL_SECURE_COOKIES", "0"}}, [](const Config& c) { EXPECT_FALSE(c.secure_cookies); }},
      {"cookies other", {{"OSTREL_SECURE_COOKIES", "no"}}, [](const Config& c) { EXPECT_TRUE(c.secure_cookies); }},
      {"server command",
       {{"OSTREL_SERVER_COMMAND", "scripts/run"}},
       [](const Config& c) { EXPECT_EQ(c.server_command, "scripts/run"); }},
      {"passwords trimmed, owner falls back",
       {{"OSTREL_DB_PASSWORD", "  pw  "}},
       [](const Config& c) {
         EXPECT_EQ(c.db_password.Expose(), "pw");
         EXPECT_EQ(c.db_owning_password.Expose(), "pw");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(MustLoad(c.vars));
  }
}

TEST(LoadTest, SecretsFromFiles) {
  TempFile pw("  from-file\n");
  TempFile owner("owner-pw\n");
  TempFile token("tok\n");
  Config c = MustLoad({{"OSTREL_DB_PASSWORD_FILE", pw.path()},
                       {"OSTREL_DB_OWNER_PASSWORD_FILE", owner.path()},
                       {"OSTREL_SETUP_TOKEN_FILE", token.path()}});
  EXPECT_EQ(c.db_password.Expose(), "from-file");
  EXPECT_EQ(c.db_owning_password.Expose(), "owner-pw");
  EXPECT_EQ(c.setup_token.Expose(), "tok");
  // The variable itself wins over its file.
  EXPECT_EQ(MustLoad({{"OSTREL_DB_PASSWORD", "direct"}, {"OSTREL_DB_PASSWORD_FILE", pw.path()}}).db_password.Expose(),
            "direct");
}

TEST(LoadTest, Failures) {
  const std::string missing = "/nonexistent/ostrel-secret";
  const std::string unreadable_msg =
      "reading secret file \"" + missing + "\": open " + missing + ": no such file or directory";
  struct Case {
    Vars vars;
    std::string want;
  };
  const Case cases[] = {
      {{{"OSTREL_PORT", "70000"}}, "validating config: invalid port 70000: must be between 1 and 65535"},
      {{{"OSTREL_PORT", "4294967297"}}, "validating config: invalid port 4294967297: must be between 1 and 65535"},
      {{{"OSTREL_HTTP_ADDR", ":0"}}, "validating config: invalid port 0: must be between 1 and 65535"},
      {{{"OSTREL_DB_PORT", "-1"}}, "validating config: invalid db port -1: must be between 1 and 65535"},
      {{{"OSTREL_DB_PASSWORD_FILE", missing}}, "resolving db password: " + unreadable_msg},
      {{{"OSTREL_DB_OWNER_PASSWORD_FILE", missing}}, "resolving db owner password: " + unreadable_msg},
      {{{"OSTREL_SETUP_TOKEN_FILE", missing}}, "resolving setup token: " + unreadable_msg},
      {{{"OSTREL_MASTER_KEYS_FILE", missing}}, "resolving master keys: " + unreadable_msg},
      {{{"OSTREL_MASTER_KEY_FILE", missing}}, "resolving master keys: " + unreadable_msg},
      {{{"OSTREL_MASTER_KEY", kKeyB64.substr(0, 43)}},
       "invalid master key \"k1\": master key must decode to 32 bytes (got 43 chars)"},
      {{{"OSTREL_MASTER_KEYS", "k7: short"}},
       "invalid master key \"k7\": master key must decode to 32 bytes (got 5 chars)"},
  };
  for (const Case& c : cases) {
    auto r = Load(Env(c.vars));
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(LoadTest, KeyringLines) {
  std::string ring = "# keys\n\n  k2: " + kKeyHex + "  \n" + kKeyB64 + "\nold:" + kKeyRaw + "\nold: " + kKeyB64 + "\n";
  Config c = MustLoad({{"OSTREL_MASTER_KEYS", ring}, {"OSTREL_PRIMARY_KEY_ID", "main"}});
  ASSERT_EQ(c.master_keys.size(), 3u);
  EXPECT_EQ(c.master_keys.at("k2"), kKeyRaw);
  EXPECT_EQ(c.master_keys.at("main"), kKeyRaw);
  EXPECT_EQ(c.master_keys.at("old"), kKeyRaw);
}

TEST(LoadTest, MasterKeySourcesInOrder) {
  const std::string other(32, 'o');
  TempFile first_default("\n");  // empty after trimming: skipped
  TempFile second_default("k9:" + other + "\n");
  TempFile named("k5:" + kKeyRaw);
  struct Case {
    std::string name;
    Vars vars;
    std::vector<std::string> files;
    std::string want_id;
  };
  const Case cases[] = {
      {"keys before key", {{"OSTREL_MASTER_KEYS", "a:" + kKeyRaw}, {"OSTREL_MASTER_KEY", "b:" + kKeyRaw}}, {}, "a"},
      {"key", {{"OSTREL_MASTER_KEY", "b:" + kKeyRaw}}, {second_default.path()}, "b"},
      {"named file", {{"OSTREL_MASTER_KEYS_FILE", named.path()}}, {second_default.path()}, "k5"},
      {"defaults, missing and empty skipped",
       {},
       {"/nonexistent/keys", first_default.path(), second_default.path()},
       "k9"},
  };
  for (const Case& c : cases) {
    Config cfg = MustLoad(c.vars, c.files);
    ASSERT_EQ(cfg.master_keys.size(), 1u) << c.name;
    EXPECT_EQ(cfg.master_keys.begin()->first, c.want_id) << c.name;
  }
}

TEST(DecodeMasterKeyTest, Forms) {
  EXPECT_EQ(*DecodeMasterKey(kKeyB64), kKeyRaw);
  EXPECT_EQ(*DecodeMasterKey(kKeyHex), kKeyRaw);
  EXPECT_EQ(*DecodeMasterKey(" " + kKeyRaw + " "), kKeyRaw);
  std::string hex_upper = "ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB";
  EXPECT_EQ(*DecodeMasterKey(hex_upper), std::string(32, '\xAB'));
  for (std::string bad : {kKeyB64.substr(0, 43), std::string(31, 'x'), std::string(33, 'x'), std::string()}) {
    auto r = DecodeMasterKey(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Text(), "master key must decode to 32 bytes (got " + std::to_string(bad.size()) + " chars)");
  }
}

TEST(ParseDurationTest, Forms) {
  using std::chrono::nanoseconds;
  struct Case {
    std::string text;
    std::optional<int64_t> ns;
  };
  const Case cases[] = {
      {"0", 0},
      {"90s", 90'000'000'000},
      {"15m", 900'000'000'000},
      {"1h30m", 5'400'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {".5s", 500'000'000},
      {"-2ms", -2'000'000},
      {"+3us", 3'000},
      {"7\xC2\xB5s", 7'000},
      {"7\xCE\xBCs", 7'000},
      {"1ns", 1},
      {"2562047h47m16.854775807s", INT64_MAX},
      {"2562047h47m16.854775808s", std::nullopt},
      {"90", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"s", std::nullopt},
      {".s", std::nullopt},
      {"1d", std::nullopt},
      {"1h 30m", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = ParseDuration(c.text);
    EXPECT_EQ(r.ok(), c.ns.has_value()) << c.text;
    if (r.ok() && c.ns) {
      EXPECT_EQ(r->count(), *c.ns) << c.text;
    }
  }
}

std::map<std::string, std::string> ParseWithLibpq(const std::string& dsn) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  EXPECT_NE(opts, nullptr) << (err ? err : "");
  if (err) PQfreemem(err);
  std::map<std::string, std::string> out;
  for (PQconninfoOption* o = opts; o && o->keyword; ++o) {
    if (o->val) out[o->keyword] = o->val;
  }
  PQconninfoFree(opts);
  return out;
}

TEST(DsnTest, EscapesEveryPartAndRoundTripsThroughLibpq) {
  Config c = MustLoad({{"OSTREL_DB_HOST", "::1"},
                       {"OSTREL_DB_PORT", "6543"},
                       {"OSTREL_DB_NAME", "my db/x"},
                       {"OSTREL_DB_USER", "app@corp"},
                       {"OSTREL_DB_OWNER_USER", "owner"},
                       {"OSTREL_DB_PASSWORD", " p@ss:w/rd?%&= "},
                       {"OSTREL_DB_OWNER_PASSWORD", "own-pw"},
                       {"OSTREL_DB_SSLMODE", "require"}});
  EXPECT_EQ(c.AppDSN(), "postgres://app%40corp:p%40ss%3Aw%2Frd%3F%25&=@[::1]:6543/my%20db%2Fx?sslmode=require");
  auto app = ParseWithLibpq(c.AppDSN());
  EXPECT_EQ(app["user"], "app@corp");
  EXPECT_EQ(app["password"], "p@ss:w/rd?%&=");
  EXPECT_EQ(app["host"], "::1");
  EXPECT_EQ(app["port"], "6543");
  EXPECT_EQ(app["dbname"], "my db/x");
  EXPECT_EQ(app["sslmode"], "require");
  auto owner = ParseWithLibpq(c.OwnerDSN());
  EXPECT_EQ(owner["user"], "owner");
  EXPECT_EQ(owner["password"], "own-pw");
}

TEST(ScrubTest, CutsConnectionUrlsAndPasswordsOutOfErrors) {
  Config c = MustLoad({{"OSTREL_DB_PASSWORD", "sup3r:secret"}, {"OSTREL_DB_OWNER_PASSWORD", "0wnerpw"}});
  Error raw = Error::New("connecting to database: invalid URI \"" + c.AppDSN() + "\"; token sup3r%3Asecret; " +
                         "owner 0wnerpw; plain sup3r:secret");
  std::string text = c.Scrub(raw).Text();
  EXPECT_EQ(text.find("sup3r"), std::string::npos) << text;
  EXPECT_EQ(text.find("0wnerpw"), std::string::npos) << text;
  EXPECT_NE(text.find("[redacted]"), std::string::npos);
  Error clean = Error::New("connection refused");
  EXPECT_EQ(c.Scrub(clean), clean) << "errors without secrets pass unchanged";
}

}  // namespace
}  // namespace ostrel::config
