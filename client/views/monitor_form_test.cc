/*
 * Checks the form from its rules up to its dialog: the local checks with both wordings, the saved
 * request body, the pre-fill from a stored monitor, the templates, the type blocks, the connection
 * string parser and the buttons. Most tests walk a table of cases, build a fresh model for each
 * and compare what RunTest, Save or the inputs give. The dialog tests open the form in a headless
 * window, fetch it from the dialog stack and press its buttons, so the save callback and the
 * closing are covered as well. Messages and JSON are compared exactly, so a change of wording or
 * of a key has to be made here too.
 */
#include "client/views/monitor_form.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "client/ui/headless.h"
#include "client/views/monitor_form_dsn.h"

namespace ostrel::views {
namespace {

using Setup = std::function<void(MonitorFormModel&)>;

// A model that passes every check as an http monitor, then changed by setup.
MonitorFormModel Valid(const Setup& setup) {
  // The defaults of MonitorFormInputs already pass (http, interval 60, timeout 10, retries 1), so
  // a name and a URL are enough. setup runs last and may overwrite both. The URL stays in place
  // when setup picks another type, which matters for types that reuse that input.
  MonitorFormModel m;
  m.inputs().name = "API";
  m.inputs().url = "https://api.example.com/health";
  if (setup) setup(m);
  return m;
}

// Runs a real Save, so the model's error line changes along with the returned text. A successful
// save gives "" and its body is dropped.
std::string SaveError(MonitorFormModel& m) {
  auto r = m.Save();
  return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "";
}

// A refused save is recorded as a test failure with its message, but the test goes on. The default
// Value is returned then, because reading the body from a variant that holds the message would
// throw.
json::Value SaveBody(MonitorFormModel& m) {
  auto r = m.Save();
  if (auto* err = std::get_if<std::string>(&r)) ADD_FAILURE() << *err;
  return std::holds_alternative<json::Value>(r) ? std::get<json::Value>(r) : json::Value();
}

// n counts copies, not bytes: 86 copies of a three-byte letter make 86 letters but 258 bytes. The
// name limits are tested on that difference.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// One change to a valid model, with the texts expected from RunTest and from Save. The two are
// kept apart because the same failing check is worded differently in the test line and in the
// error line.
struct CheckCase {
  std::string what;
  Setup setup;
  std::string test;  // "" = passes
  std::string save;  // "" = passes
};

// The first failing check decides the message, so a new case should break one thing unless it is
// about the order. "interval 9" shows the order too: the default timeout of 10 then exceeds the
// interval as well, yet the interval message is expected, so the interval must be checked before
// the timeout.
TEST(MonitorFormChecks, FirstFailingCheckInOrderWithTestAndSaveWording) {
  // Builds a setup that only selects a type. t is captured by value because the setup runs later,
  // in the loop below, when the argument of this call is gone.
  const auto type = [](std::string t) { return [t](MonitorFormModel& m) { m.SelectType(t); }; };
  // Limits are tested on both sides. For names, 100 two-byte letters (200 bytes) pass and 101 fail
  // on the letter count, while 85 three-byte letters (255 bytes) pass and 86 (258 bytes) fail on
  // the byte count although they are fewer than 100 letters. "interval 10" sets the timeout to 10
  // as well, the largest value still allowed with it.
  const std::vector<CheckCase> cases = {
      {"valid http", nullptr, "", ""},
      {"blank name", [](auto& m) { m.inputs().name = "  \t\u00a0\u3000"; }, "⚠️ Monitor name cannot be empty",
       "⚠️ Monitor name cannot be empty."},
      {"name check comes before the interval",
       [](auto& m) {
         m.inputs().name = "";
         m.inputs().interval = "x";
       },
       "⚠️ Monitor name cannot be empty", "⚠️ Monitor name cannot be empty."},
      {"100 characters, blanks around", [](auto& m) { m.inputs().name = "  " + std::string(100, 'a') + " "; }, "", ""},
      {"101 characters", [](auto& m) { m.inputs().name = std::string(101, 'a'); },
       "⚠️ Monitor name cannot exceed 100 characters", "⚠️ Monitor name cannot exceed 100 characters."},
      {"100 two-byte letters", [](auto& m) { m.inputs().name = Repeat("é", 100); }, "", ""},
      {"101 two-byte letters", [](auto& m) { m.inputs().name = Repeat("é", 101); },
       "⚠️ Monitor name cannot exceed 100 characters", "⚠️ Monitor name cannot exceed 100 characters."},
      // The server refuses names of 256 bytes and more, whatever their length in letters.
      {"86 three-byte letters", [](auto& m) { m.inputs().name = Repeat("€", 86); },
       "⚠️ Monitor name cannot exceed 100 characters", "⚠️ Monitor name cannot exceed 100 characters."},
      {"85 three-byte letters", [](auto& m) { m.inputs().name = Repeat("€", 85); }, "", ""},
      {"interval 10", [](auto& m) { m.inputs().interval = "10", m.inputs().timeout = "10"; }, "", ""},
      {"interval 86400", [](auto& m) { m.inputs().interval = "86400"; }, "", ""},
      {"interval with blanks and a plus", [](auto& m) { m.inputs().interval = " +60 "; }, "", ""},
      {"interval 9", [](auto& m) { m.inputs().interval = "9"; },
       "⚠️ Heartbeat interval must be between 10 and 86400 seconds",
       "⚠️ Heartbeat interval must be a valid number between 10 and 86400 seconds."},
      {"interval 86401", [](auto& m) { m.inputs().interval = "86401"; },
       "⚠️ Heartbeat interval must be between 10 and 86400 seconds",
       "⚠️ Heartbeat interval must be a valid number between 10 and 86400 seconds."},
      {"interval with trailing text", [](auto& m) { m.inputs().interval = "60abc"; },
       "⚠️ Heartbeat interval must be between 10 and 86400 seconds",
       "⚠️ Heartbeat interval must be a valid number between 10 and 86400 seconds."},
      {"timeout equal to the interval", [](auto& m) { m.inputs().interval = m.inputs().timeout = "15"; }, "", ""},
      {"timeout above the interval",
       [](auto& m) {
         // 11 lies within 1 to 60, so only the comparison with the interval can refuse it.
         m.inputs().interval = "10";
         m.inputs().timeout = "11";
       },
       "⚠️ Timeout must be between 1 and 60s (and not exceed interval)",
       "⚠️ Probe timeout must be between 1 and 60 seconds and cannot exceed the heartbeat interval."},
      {"timeout 61 with a long interval",
       [](auto& m) {
         // With an interval of 3600 the comparison with the interval passes, which leaves the
         // fixed upper limit of 60 to refuse the 61.
         m.inputs().interval = "3600";
         m.inputs().timeout = "61";
       },
       "⚠️ Timeout must be between 1 and 60s (and not exceed interval)",
       "⚠️ Probe timeout must be between 1 and 60 seconds and cannot exceed the heartbeat interval."},
      {"timeout 0", [](auto& m) { m.inputs().timeout = "0"; },
       "⚠️ Timeout must be between 1 and 60s (and not exceed interval)",
       "⚠️ Probe timeout must be between 1 and 60 seconds and cannot exceed the heartbeat interval."},
      {"retries 0", [](auto& m) { m.inputs().retries = "0"; }, "", ""},
      {"retries 3", [](auto& m) { m.inputs().retries = "3"; }, "", ""},
      {"retries -1", [](auto& m) { m.inputs().retries = "-1"; }, "⚠️ Max retries must be between 0 and 3",
       "⚠️ Max retries must be a number between 0 and 3."},
      {"retries 4", [](auto& m) { m.inputs().retries = "4"; }, "⚠️ Max retries must be between 0 and 3",
       "⚠️ Max retries must be a number between 0 and 3."},
      {"http without URL", [](auto& m) { m.inputs().url = " "; },
       "⚠️ Target URL must start with http://, https://, ws://, or wss://",
       "⚠️ Target URL is required for HTTP/WebSocket monitors."},
      {"http URL of another scheme", [](auto& m) { m.inputs().url = "ftp://x"; },
       "⚠️ Target URL must start with http://, https://, ws://, or wss://",
       "⚠️ Target URL must start with http://, https://, ws://, or wss://"},
      {"scheme letter case is exact", [](auto& m) { m.inputs().url = "HTTPS://x"; },
       "⚠️ Target URL must start with http://, https://, ws://, or wss://",
       "⚠️ Target URL must start with http://, https://, ws://, or wss://"},
      {"websocket URL", [](auto& m) { m.SelectType("websocket"), m.inputs().url = "wss://x/ws"; }, "", ""},
      {"tcp without host", type("tcp"), "⚠️ Target hostname or IP address is required",
       "⚠️ Target hostname or IP address is required."},
      {"tcp port 65536", [](auto& m) { m.SelectType("tcp"), m.inputs().host = "h", m.inputs().port = "65536"; },
       "⚠️ Port must be a valid number between 1 and 65535",
       "⚠️ Port must be a valid number between 1 and 65535."},
      {"game server port empty", [](auto& m) { m.SelectType("game_source"), m.inputs().host = "h"; },
       "⚠️ Port must be a valid number between 1 and 65535",
       "⚠️ Port must be a valid number between 1 and 65535."},
      {"icmp without host", type("icmp"), "⚠️ Target hostname or IP address is required for Ping",
       "⚠️ Target hostname or IP address is required for Ping."},
      {"dns without query host", [](auto& m) { m.SelectType("dns"), m.inputs().host = "1.1.1.1", m.inputs().url = ""; },
       "⚠️ DNS Resolver IP and Query hostname required",
       "⚠️ DNS Resolver IP and Query hostname are both required."},
      {"docker without container", type("docker"), "⚠️ Docker container name or ID is required",
       "⚠️ Docker container name or ID is required."},
      {"docker without API URL", [](auto& m) { m.SelectType("docker"), m.inputs().container = "web"; },
       "⚠️ Docker API URL is required", "⚠️ Docker API URL is required."},
      {"docker API over a socket path",
       [](auto& m) { m.SelectType("docker"), m.inputs().container = "web", m.inputs().docker_url = "unix:///s"; },
       "⚠️ Docker API URL must start with http:// or https://",
       "⚠️ Docker API URL must start with http:// or https://."},
      {"postgres without DSN", type("postgres"), "⚠️ Database connection string / DSN required",
       "⚠️ Database connection string (DSN) is required."},
      {"DSN naming no host", [](auto& m) { m.SelectType("mysql"), m.inputs().dsn = "mysql:///db"; },
       "⚠️ Database connection string / DSN must name a host (and a port from 1 to 65535)",
       "⚠️ Database connection string (DSN) must name a host (and a port from 1 to 65535)."},
      {"mikrotik without host", type("mikrotik"), "⚠️ Target hostname or IP address is required for MikroTik",
       "⚠️ MikroTik router hostname or IP address is required."},
      {"unifi without host", type("unifi"), "⚠️ Controller hostname or IP address is required for UniFi",
       "⚠️ UniFi controller hostname or IP address is required."},
      {"push needs nothing more", type("push"), "", ""},
      {"group needs nothing more", type("group"), "", ""},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new model for each case: the error line starts empty, so the comparison with c.save below
    // also holds for the cases that pass.
    MonitorFormModel m = Valid(c.setup);
    // Taken before both calls, with any blanks around it. In the case with 100 letters and blanks,
    // the name must pass and still keep its blanks in the input, so trimming may work on a copy
    // only.
    const std::string name_before = m.inputs().name;
    const FormMessage test = m.RunTest();
    // Only the start of the success line is compared here, since the type name follows it and
    // differs between cases. The next test compares a whole line.
    if (c.test.empty()) {
      EXPECT_TRUE(test.text.starts_with("✓ Configuration validated successfully for [")) << test.text;
      EXPECT_EQ(test.importance, ui::Importance::kSuccess);
    } else {
      EXPECT_EQ(test.text, c.test);
      EXPECT_EQ(test.importance, ui::Importance::kDanger);
    }
    // Save runs on the model that RunTest has just checked, so RunTest must not alter the inputs
    // in a way that changes the outcome.
    EXPECT_EQ(SaveError(m), c.save);
    EXPECT_EQ(m.ErrorLine(), c.save);
    EXPECT_EQ(m.inputs().name, name_before);  // a failed save keeps the input
  }
}

TEST(MonitorFormChecks, SuccessLineNamesTheTypeInUpperCase) {
  MonitorFormModel m =
      Valid([](auto& m) { m.SelectType("game_minecraft"), m.inputs().host = "h", m.inputs().port = "25565"; });
  EXPECT_EQ(m.RunTest().text,
            "✓ Configuration validated successfully for [GAME_MINECRAFT] probe (settings only; no connection was "
            "made)");
  // Test Connection leaves the error line alone; a later failed save sets it.
  EXPECT_EQ(m.ErrorLine(), "");
}

// config is compared as a whole object, so a key that should have been left out fails the case
// just as a missing or wrong one does.
struct ConfigCase {
  std::string what;
  Setup setup;
  json::Value config;
};

// Inputs of other types still hold values here, such as the URL from Valid, and must not leak into
// the configuration: push is given a host and still has to save an empty object.
TEST(MonitorFormBody, ConfigurationPerTypeAsTheCheckersReadIt) {
  const std::vector<ConfigCase> cases = {
      {"http with keyword as typed",
       [](auto& m) {
         // The URL loses the blanks around it, while the keyword is sent exactly as typed. The
         // JSON pointer input is empty, so no json_pointer key is expected.
         m.inputs().url = "  https://h/health ";
         m.inputs().method = "POST";
         m.inputs().keyword = " ok ";
       },
       {{"url", "https://h/health"}, {"method", "POST"}, {"keyword", " ok "}}},
      {"tcp",
       [](auto& m) { m.SelectType("tcp"), m.inputs().host = " db.lan ", m.inputs().port = " 5432 "; },
       {{"hostname", "db.lan"}, {"port", 5432}}},
      {"icmp", [](auto& m) { m.SelectType("icmp"), m.inputs().host = "10.0.0.1"; }, {{"hostname", "10.0.0.1"}}},
      {"dns: resolver from the host input, the name from the query input",
       [](auto& m) {
         // DNS takes the queried name from the URL input. Without the new value here, the https
         // address set by Valid would be sent as the hostname.
         m.SelectType("dns"), m.inputs().host = "9.9.9.9", m.inputs().url = "example.org",
                              m.inputs().record_type = "MX";
       },
       {{"resolver", "9.9.9.9"}, {"hostname", "example.org"}, {"record_type", "MX"}}},
      {"docker",
       [](auto& m) { m.SelectType("docker"), m.inputs().container = " web ", m.inputs().docker_url = "http://d:2375"; },
       {{"container_name", "web"}, {"proxy_url", "http://d:2375"}}},
      {"postgres: address taken from the connection string",
       [](auto& m) { m.SelectType("postgres"), m.inputs().dsn = "postgres://u:p@db.lan:6543/app?sslmode=disable"; },
       {{"dsn", "postgres://u:p@db.lan:6543/app?sslmode=disable"},
        {"host", "db.lan"},
        {"port", 6543},
        {"engine", "postgres"}}},
      {"redis without a port",
       [](auto& m) { m.SelectType("redis"), m.inputs().dsn = "redis://cache/0"; },
       {{"dsn", "redis://cache/0"}, {"host", "cache"}, {"port", 6379}, {"engine", "redis"}}},
      {"push", [](auto& m) { m.SelectType("push"), m.inputs().host = "ignored"; }, json::Value::object()},
      {"group", [](auto& m) { m.SelectType("group"); }, json::Value::object()},
      {"mikrotik REST, bad port, no secrets typed",
       [](auto& m) { m.SelectType("mikrotik"), m.inputs().host = "r1", m.inputs().port = "0"; },
       {{"host", "r1"},
        {"monitoring_mode", "rest"},
        {"port", 443},
        {"username", ""},
        {"use_tls", true},
        {"tls_verify_disabled", false}}},
      {"mikrotik REST with secrets as typed",
       [](auto& m) {
         // The user name is trimmed but the password keeps its blanks, as they may belong to it.
         // Compared with the case before: a password or token left empty has no key at all,
         // whereas an empty username is still sent as "".
         m.SelectType("mikrotik"), m.inputs().host = "r1", m.inputs().port = "8729", m.inputs().device_user = " admin ",
                                   m.inputs().device_password = " pw ", m.inputs().api_token = "tok";
       },
       {{"host", "r1"},
        {"monitoring_mode", "rest"},
        {"port", 8729},
        {"username", "admin"},
        {"password", " pw "},
        {"api_token", "tok"},
        {"use_tls", true},
        {"tls_verify_disabled", false}}},
      {"unifi REST without UniFi OS, blank site and MAC",
       [](auto& m) {
         // The port input is left empty and 8443 is expected with UniFi OS off. Device types
         // replace an unusable port with a default (MikroTik above turns "0" into 443), while tcp
         // and game_source refuse it. A blank site becomes "default"; a blank MAC stays as an
         // empty string.
         m.SelectType("unifi"), m.inputs().host = "c", m.inputs().unifi_os = false, m.inputs().site = " ",
                                m.inputs().mac = "  ";
       },
       {{"host", "c"},
        {"monitoring_mode", "rest"},
        {"port", 8443},
        {"site", "default"},
        {"device_mac", ""},
        {"username", ""},
        {"is_unifi_os", false},
        {"tls_verify_disabled", false}}},
      {"unifi SNMP with empty port and community",
       [](auto& m) {
         // The SNMP port falls back to 161 and is written under both snmp_port and port. A blank
         // community becomes "public", but this holds only if the community was not masked in a
         // stored monitor, as the clone test shows.
         m.SelectType("unifi"), m.SelectMode(kModeSnmp), m.inputs().host = "ap", m.inputs().snmp_port = "",
                                                         m.inputs().snmp_community = " ",
                                                         m.inputs().snmp_version = "v1";
       },
       {{"host", "ap"},
        {"monitoring_mode", "snmp"},
        {"snmp_port", 161},
        {"port", 161},
        {"snmp_community", "public"},
        {"snmp_version", "v1"}}},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.what);
    MonitorFormModel m = Valid(c.setup);
    // Save has to accept the inputs before there is a configuration to compare, so each setup must
    // also satisfy the checks of its type.
    const json::Value body = SaveBody(m);
    EXPECT_EQ(body["config"], c.config) << body["config"].dump();
  }
}

TEST(MonitorFormBody, BodyKeysAndKinds) {
  // Numbers are typed as text and must arrive as JSON numbers: " 120 " becomes 120 and "+7"
  // becomes 7. The switches are set to the opposite of their defaults, so a body that ignored them
  // would fail.
  MonitorFormModel m = Valid([](auto& m) {
    m.inputs().name = "  API  ";
    m.inputs().interval = " 120 ";
    m.inputs().timeout = "+7";
    m.inputs().retries = "3";
    m.inputs().upside_down = true;
    m.inputs().enabled = false;
  });
  // fail_threshold and resend_interval have no input in the form, yet they are part of the body
  // with fixed values. The empty keyword leaves no key in config.
  const json::Value want = {{"name", "API"},
                            {"type", "http"},
                            {"config", {{"url", "https://api.example.com/health"}, {"method", "GET"}}},
                            {"interval_s", 120},
                            {"timeout_s", 7},
                            {"max_retries", 3},
                            {"upside_down", true},
                            {"enabled", false},
                            {"fail_threshold", 1},
                            {"resend_interval", 3600}};
  EXPECT_EQ(SaveBody(m), want);
}

// Interval, timeout, retries and both switches differ from the form's defaults, so a field that
// the pre-fill skips shows up in the tests. config is raw JSON text and may be malformed on
// purpose. The default id of 7 makes the model read-only; pass 0 for a clone.
types::MonitorDTO Stored(std::string type, std::string config, int64_t id = 7) {
  types::MonitorDTO d;
  d.id = id;
  d.name = "Stored";
  d.type = std::move(type);
  d.config = std::move(config);
  d.enabled = false;
  d.interval_s = 30;
  d.timeout_s = 5;
  d.retries = 2;
  d.upside_down = true;
  return d;
}

// The reverse of the configuration tests: keys go back into the inputs they are built from. Values
// that cannot be used, because they are masked, of the wrong kind or out of range, must not end up
// in an input.
TEST(MonitorFormPrefill, EveryKeyIntoItsOwnInput) {
  struct Case {
    std::string what;
    types::MonitorDTO dto;
    std::function<void(const MonitorFormModel&)> check;
  };
  const std::vector<Case> cases = {
      {"http: method, keyword and pointer come back",
       Stored("http", R"({"url":"https://h/x","method":"PUT","keyword":" up ","json_pointer":"/s"})"),
       [](const auto& m) {
         EXPECT_EQ(m.inputs().url, "https://h/x");
         EXPECT_EQ(m.inputs().method, "PUT");
         EXPECT_EQ(m.inputs().keyword, " up ");
         EXPECT_EQ(m.inputs().json_pointer, "/s");
       }},
      {"dns: resolver and queried name each into their input",
       Stored("dns", R"({"resolver":"9.9.9.9","hostname":"example.org","record_type":"TXT"})"),
       [](const auto& m) {
         // Resolver and hostname must not be swapped: the queried name belongs in the URL input,
         // where the DNS block shows it and Save reads it.
         EXPECT_EQ(m.inputs().host, "9.9.9.9");
         EXPECT_EQ(m.inputs().url, "example.org");
         EXPECT_EQ(m.inputs().record_type, "TXT");
       }},
      {"config stored as a JSON string holding an object", Stored("tcp", R"("{\"hostname\":\"db\",\"port\":5432.9}")"),
       [](const auto& m) {
         // The stored text is a JSON string whose content is JSON again, so it has to be parsed
         // twice. The port 5432.9 is cut to 5432, not rounded to 5433.
         EXPECT_EQ(m.inputs().host, "db");
         EXPECT_EQ(m.inputs().port, "5432");
       }},
      {"host when there is no hostname; wrong kinds ignored", Stored("tcp", R"({"host":"h2","port":"80","method":7})"),
       [](const auto& m) {
         // The port is a string and the method a number, so both are ignored: the port stays empty
         // and the method keeps GET.
         EXPECT_EQ(m.inputs().host, "h2");
         EXPECT_EQ(m.inputs().port, "");
         EXPECT_EQ(m.inputs().method, "GET");
       }},
      {"malformed config leaves the defaults", Stored("tcp", R"({"hostname":)"),
       [](const auto& m) {
         // Only the configuration is lost when its text cannot be parsed. Type and interval are
         // separate fields of the record and are still filled in.
         EXPECT_EQ(m.inputs().type, "tcp");
         EXPECT_EQ(m.inputs().host, "");
         EXPECT_EQ(m.inputs().interval, "30");
       }},
      {"unknown type opens as http", Stored("gopher", "{}"),
       [](const auto& m) { EXPECT_EQ(m.CurrentBlock().header, "HTTP / URL Parameters"); }},
      {"docker", Stored("docker", R"({"container_name":"web","proxy_url":"http://d:2375"})"),
       [](const auto& m) {
         EXPECT_EQ(m.inputs().container, "web");
         EXPECT_EQ(m.inputs().docker_url, "http://d:2375");
       }},
      {"masked credentials are left empty",
       Stored("unifi", R"({"host":"c","password":"********","api_token":"********","username":"admin","site":"s1",)"
                       R"("device_mac":"aa","is_unifi_os":false,"tls_verify_disabled":true,"port":8443})"),
       [](const auto& m) {
         // A mask shown as a value could be saved as if it were the real secret, so both inputs
         // are emptied. The keys beside them are filled as usual.
         EXPECT_EQ(m.inputs().device_password, "");
         EXPECT_EQ(m.inputs().api_token, "");
         EXPECT_EQ(m.inputs().device_user, "admin");
         EXPECT_EQ(m.inputs().site, "s1");
         EXPECT_EQ(m.inputs().mac, "aa");
         EXPECT_FALSE(m.inputs().unifi_os);
         EXPECT_TRUE(m.inputs().skip_verification);
         EXPECT_FALSE(m.SnmpMode());
       }},
      {"a connection string with a masked password is left empty",
       Stored("postgres", R"({"dsn":"postgres://u:********@db:5432/x","host":"db","port":5432})"),
       [](const auto& m) { EXPECT_EQ(m.inputs().dsn, ""); }},
      {"snmp in any letter case; community masked",
       Stored("mikrotik", R"({"host":"r","monitoring_mode":"SNMP","snmp_community":"********","snmp_version":"v1",)"
                          R"("snmp_port":1161})"),
       [](const auto& m) {
         EXPECT_TRUE(m.SnmpMode());
         // Empty, not the default "public": the user has to see that the stored community is not
         // known here.
         EXPECT_EQ(m.inputs().snmp_community, "");
         EXPECT_EQ(m.inputs().snmp_version, "v1");
         EXPECT_EQ(m.inputs().snmp_port, "1161");
       }},
      {"unknown snmp version and zero port keep the defaults",
       Stored("unifi", R"({"host":"r","monitoring_mode":"snmp","snmp_version":"v3","snmp_port":0})"),
       [](const auto& m) {
         // Version v3 is not accepted and port 0 is not usable, so both defaults stay. The
         // community key is absent, not masked, and therefore keeps "public", unlike in the case
         // before.
         EXPECT_EQ(m.inputs().snmp_version, "v2c");
         EXPECT_EQ(m.inputs().snmp_port, "161");
         EXPECT_EQ(m.inputs().snmp_community, "public");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MonitorFormModel m(c.dto);
    // The common fields are checked for each case, including those with a malformed configuration
    // or an unknown type, since they do not depend on the configuration text.
    EXPECT_EQ(m.inputs().name, "Stored");
    EXPECT_EQ(m.inputs().retries, "2");
    EXPECT_TRUE(m.inputs().upside_down);
    EXPECT_FALSE(m.inputs().enabled);
    c.check(m);
  }
}

TEST(MonitorFormPrefill, CloneSendsNoMaskBackAndAsksForTheCommunityAgain) {
  // A clone of a device monitor: the masked secrets are neither shown nor sent.
  MonitorFormModel rest(Stored(
      "mikrotik", R"({"host":"r","monitoring_mode":"rest","port":443,"username":"a","password":"********"})", 0));
  // Id 0 is what makes this a clone: the same record with an id above 0 would be read-only and
  // Save would refuse it.
  EXPECT_FALSE(rest.ReadOnly());
  EXPECT_EQ(rest.Title(), "Add New Monitor");
  const json::Value cfg = SaveBody(rest)["config"];
  EXPECT_FALSE(cfg.contains("password"));
  // Searching the whole dumped text finds a mask under whatever key it might have been written.
  EXPECT_EQ(cfg.dump().find("********"), std::string::npos);

  MonitorFormModel snmp(Stored("unifi", R"({"host":"ap","monitoring_mode":"snmp","snmp_community":"********"})", 0));
  // An empty community is normally replaced by "public". After a masked one, that would quietly
  // store a different community from the original's, so Save refuses until something is typed.
  EXPECT_EQ(SaveError(snmp), "⚠️ SNMP community must be entered again.");
  snmp.inputs().snmp_community = "s3cret";
  EXPECT_EQ(SaveBody(snmp)["config"]["snmp_community"], "s3cret");
}

TEST(MonitorFormTemplates, WriteTheirInputsKeepOthersAndPassTheChecks) {
  // One model goes through all templates in turn, so each is applied on top of what the one before
  // left behind and must still pass the checks.
  MonitorFormModel m;
  m.inputs().keyword = "typed";
  m.inputs().container = "kept";
  // Entry 0 writes no input, but it does move the selection from nullopt to 0.
  m.ApplyTemplate(0);
  EXPECT_EQ(m.inputs().name, "");
  EXPECT_EQ(m.SelectedTemplate(), 0u);
  for (size_t i = 1; i < TemplateEntries().size(); ++i) {
    SCOPED_TRACE(TemplateEntries()[i]);
    m.ApplyTemplate(i);
    EXPECT_EQ(m.SelectedTemplate(), i);
    EXPECT_EQ(SaveError(m), "");
  }
  EXPECT_EQ(m.inputs().keyword, "typed");
  EXPECT_EQ(m.inputs().container, "kept");
  // The last one, UniFi over SNMP.
  EXPECT_EQ(m.inputs().type, "unifi");
  // Depends on the order of TemplateEntries(): the loop ends on its last entry. Moving or adding
  // entries means adapting these expectations and the fixed index 4 below.
  EXPECT_TRUE(m.SnmpMode());
  EXPECT_EQ(m.inputs().host, "192.168.1.20");
  m.ApplyTemplate(4);  // TCP Port Health Probe
  EXPECT_EQ(m.inputs().name, "Core TCP Port Service");
  EXPECT_EQ(m.inputs().host, "127.0.0.1");
  EXPECT_EQ(m.inputs().port, "8080");
  EXPECT_EQ(m.inputs().interval, "30");
}

TEST(MonitorFormBlocks, TypeAndModeChooseTheRows) {
  MonitorFormModel m;
  m.inputs().host = "kept";
  m.SelectType("mssql");
  EXPECT_EQ(m.CurrentBlock().header, "MSSQL Database Parameters");
  // Rows are compared with label, input and order, as the form shows them in that order.
  EXPECT_EQ(m.CurrentBlock().rows, (std::vector<FormRow>{{"Connection String / DSN", FormInput::kDsn}}));
  m.SelectType("dns");
  EXPECT_EQ(m.CurrentBlock().rows, (std::vector<FormRow>{{"Resolver Server", FormInput::kHost},
                                                         {"Record Type", FormInput::kRecordType},
                                                         {"Query Hostname", FormInput::kUrl}}));
  m.SelectType("mikrotik");
  EXPECT_EQ(m.CurrentBlock().rows.size(), 8u);
  m.SelectMode(kModeSnmp);
  EXPECT_EQ(m.CurrentBlock().rows[2], (FormRow{"SNMP Port", FormInput::kSnmpPort}));
  // SnmpMode compares the mode with the full SNMP label, so an unknown text must leave the model
  // out of SNMP mode.
  m.SelectMode("anything else");
  EXPECT_FALSE(m.SnmpMode());
  m.SelectType("group");
  EXPECT_EQ(m.CurrentBlock().header, "");
  EXPECT_EQ(m.CurrentBlock().note, "Composite Group Monitor (Aggregates child monitors)");
  // The host typed at the start has survived each change of type and mode, including types that do
  // not show it.
  EXPECT_EQ(m.inputs().host, "kept");
}

TEST(MonitorFormDsn, AddressOfTheFirstHost) {
  // want is nullopt when the text names no usable address; Save then refuses the monitor.
  struct Case {
    std::string type, dsn;
    std::optional<DatabaseAddress> want;
  };
  // A missing port takes the default of the database type, such as 5432 for postgres, but a port
  // that is present and invalid (0, 99999 or abc) gives no address at all instead of that default.
  // Of several hosts the first counts, with its own port: h1:5433,h2:5434 gives h1 and 5433. In
  // the mysql case the password holds an @ itself, so the first @ does not end the credentials.
  // For mssql the port follows a comma, and an instance name after the backslash is dropped.
  const std::vector<Case> cases = {
      {"postgres", "postgres://u:p@db:6543/app?sslmode=disable", DatabaseAddress{"db", 6543}},
      {"postgres", "postgresql://u@h1:5433,h2:5434/app", DatabaseAddress{"h1", 5433}},
      {"postgres", "postgres://[::1]:5499/app", DatabaseAddress{"::1", 5499}},
      {"postgres", "postgres:///app?host=sock.lan&port=6000", DatabaseAddress{"sock.lan", 6000}},
      {"postgres", "host=db.lan port=5444 dbname=x password='a b'", DatabaseAddress{"db.lan", 5444}},
      {"postgres", "host=db.lan dbname=x", DatabaseAddress{"db.lan", 5432}},
      {"mysql", "user:p@ss@tcp(my.lan:3307)/app", DatabaseAddress{"my.lan", 3307}},
      {"mysql", "mysql://root@my.lan/app", DatabaseAddress{"my.lan", 3306}},
      {"redis", "redis://:secret@cache:6380/0", DatabaseAddress{"cache", 6380}},
      {"redis", "cache.lan:6390", DatabaseAddress{"cache.lan", 6390}},
      {"mongodb", "mongodb://u:p@m1:27018,m2:27019/db?replicaSet=rs", DatabaseAddress{"m1", 27018}},
      {"mongodb", "mongodb+srv://u:p@cluster.example.net/db", DatabaseAddress{"cluster.example.net", 27017}},
      {"mssql", "Server=tcp:sql.lan,1444;Database=x;User Id=u;Password=p;", DatabaseAddress{"sql.lan", 1444}},
      {"mssql", "Data Source=sql.lan\\SQLEXPRESS;Initial Catalog=x", DatabaseAddress{"sql.lan", 1433}},
      {"postgres", "postgres://db:0/x", std::nullopt},
      {"postgres", "postgres://db:99999/x", std::nullopt},
      {"postgres", "postgres://db:abc/x", std::nullopt},
      {"postgres", "dbname=x user=y", std::nullopt},
      {"postgres", "   ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    EXPECT_EQ(ParseDatabaseAddress(c.type, c.dsn), c.want);
  }
}

// The last dialog on the stack is the one opened most recently. Gives nullptr when there is none
// or when it is not a monitor form. The returned pointer shares ownership, so a form can still be
// asked for its state after it has closed.
std::shared_ptr<MonitorFormDialog> TopForm(ui::Window* w) {
  auto stack = w->dialogs().Stack();
  return stack.empty() ? nullptr : std::dynamic_pointer_cast<MonitorFormDialog>(stack.back());
}

TEST(MonitorFormDialog, SaveHandsTheBodyOnOnceCancelCallsNothing) {
  auto window = ui::Window::Headless();
  std::vector<json::Value> saved;
  ShowMonitorFormModal(window.get(), std::nullopt, [&](const json::Value& b) { saved.push_back(b); });
  auto form = TopForm(window.get());
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(form->Title(), "Add New Monitor");
  EXPECT_FALSE(form->PressSave());  // nothing typed: the name check fails
  EXPECT_FALSE(form->IsHidden());
  EXPECT_EQ(form->model().ErrorLine(), "⚠️ Monitor name cannot be empty.");
  // The first real template fills enough inputs for the checks to pass, so the next press can
  // succeed on the same form that has just refused.
  form->model().ApplyTemplate(1);
  EXPECT_TRUE(form->PressSave());
  EXPECT_TRUE(form->IsHidden());
  EXPECT_FALSE(form->PressSave());  // a second press hands nothing on
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["name"], "Production Web API");

  ShowMonitorFormModal(window.get(), std::nullopt, [&](const json::Value& b) { saved.push_back(b); });
  auto second = TopForm(window.get());
  second->PressCancel();
  EXPECT_TRUE(second->IsHidden());
  // Still the one body from the first form: cancelling the second has added nothing.
  EXPECT_EQ(saved.size(), 1u);
}

TEST(MonitorFormDialog, StoredMonitorIsShownButNeverSavedAsADuplicate) {
  auto window = ui::Window::Headless();
  int calls = 0;
  // Stored's default id makes this an existing monitor, so the form opens for review only.
  ShowMonitorFormModal(window.get(), Stored("tcp", R"({"hostname":"db","port":5432})"),
                       [&](const json::Value&) { ++calls; });
  auto form = TopForm(window.get());
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(form->Title(), "Edit Monitor (Stored)");
  EXPECT_TRUE(form->model().ReadOnly());
  EXPECT_EQ(form->model().inputs().host, "db");
  EXPECT_FALSE(form->PressSave());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(form->model().ErrorLine(), "⚠️ " + std::string(MonitorFormModel::ReadOnlyNote()));
  // Its values still pass the local checks.
  EXPECT_EQ(form->model().RunTest().importance, ui::Importance::kSuccess);
}

TEST(MonitorFormDialog, DrawsEveryBlockHeadless) {
  ui::HeadlessContext ctx(800, 700);
  auto window = ui::Window::Headless();
  // Two forms are stacked, a pre-filled one below a new one, and TopForm returns the new one.
  // Neither has a save callback; the loop below calls the model's Save and never presses the
  // button.
  ShowMonitorFormModal(window.get(), Stored("unifi", R"({"host":"c"})"), nullptr);
  ShowMonitorFormModal(window.get(), std::nullopt, nullptr);
  auto form = TopForm(window.get());
  ASSERT_NE(form, nullptr);
  for (const std::string& type : MonitorTypes()) {
    for (const char* mode : {kModeRest, kModeSnmp}) {
      form->model().SelectType(type);
      form->model().SelectMode(mode);
      // RunTest and Save are called for their messages, so that the frame is drawn with the test
      // line and the error line filled. The name is never typed, so both fail on it.
      form->model().RunTest();
      form->model().Save();
      ctx.Frame([&] { window->DrawFrame(); });
    }
  }
  EXPECT_FALSE(form->IsHidden());
}

}  // namespace
}  // namespace ostrel::views
