/*
 * Pins the exact JSON text of the wire records, the device settings and the certificate record,
 * and the rules for reading them. The first test sends sample values through ExpectWireForm, which
 * compares whole texts, so a changed key name, key order or omission rule fails it. The others
 * decode hand-written texts to check what is refused, what is tolerated and what passes through
 * unchanged. The two time constants are shared, and no test depends on another.
 */
#include "core/pkg/types/records.h"

#include <gtest/gtest.h>

#include "core/pkg/types/device_config.h"
#include "core/pkg/types/tls_certificate.h"

namespace ostrel::types {
namespace {

const Time kHalf = Time::FromUnix(1700000000, 500000000);  // 2023-11-14T22:13:20.5Z
const Time kWhole = Time::FromUnix(1700000000);

// Encodes v to exactly want, then decodes want and encodes it again unchanged.
template <typename T>
void ExpectWireForm(const T& v, std::string_view want) {
  // Adds the expected text to each failure message, since the line numbers inside this helper are
  // the same for every caller.
  SCOPED_TRACE(std::string(want));
  auto text = json::Encode(v);
  // ASSERT leaves the helper here because *text must not be read after a failed encoding. It ends
  // this call only; the test goes on with its next record.
  ASSERT_TRUE(text.ok()) << text.error().Text();
  EXPECT_EQ(*text, want);
  // Starts from defaults, so a key missing from want must stand for a default value or the second
  // encoding will differ.
  T back{};
  Error err = json::Decode(want, back);
  ASSERT_FALSE(err) << err.Text();
  auto again = json::Encode(back);
  ASSERT_TRUE(again.ok());
  // Comparing texts spares the records an equality operator, and a field that is written but not
  // read back shows up here as a difference.
  EXPECT_EQ(*again, want);
}

TEST(RecordsTest, WireFormsKeepKeysAndOmissionRules) {
  // Time() is the first instant of year 1, and created_at is still written with it because that
  // key is unconditional.
  UserDTO user{.id = 7,
               .username = "ada",
               .display_name = "Ada L",
               .role = kRoleAdmin,
               .must_change_password = false,
               .disabled_at = std::nullopt,
               .totp_required = true,
               .created_at = Time(),
               .updated_at = kWhole};
  ExpectWireForm(user,
                 R"({"id":7,"username":"ada","display_name":"Ada L","role":"admin","must_change_password":false,)"
                 R"("totp_required":true,"created_at":"0001-01-01T00:00:00Z","updated_at":"2023-11-14T22:13:20Z"})");
  // The same instant shown one hour (3600 s) ahead: 22:13:20.5Z becomes 23:13:20.5+01:00. The
  // round trip also requires decoding to keep the offset instead of turning it into UTC.
  user.disabled_at = kHalf.In(3600);
  ExpectWireForm(user, R"({"id":7,"username":"ada","display_name":"Ada L","role":"admin","must_change_password":false,)"
                       R"("disabled_at":"2023-11-14T23:13:20.5+01:00","totp_required":true,)"
                       R"("created_at":"0001-01-01T00:00:00Z","updated_at":"2023-11-14T22:13:20Z"})");

  MonitorDTO monitor{.id = 3,
                     .name = "web",
                     .type = "http",
                     .config = R"({"url":"https://a.example/?x=<1>&y"})",
                     .parent_id = 0,
                     .enabled = true,
                     .interval_s = 60,
                     .timeout_s = 5,
                     .retries = 0,
                     .upside_down = false,
                     .created_at = kWhole,
                     .updated_at = kHalf};
  // A present parent id of 0 is still sent; the config stays one string.
  ExpectWireForm(monitor, R"({"id":3,"name":"web","type":"http",)"
                          R"("config":"{\"url\":\"https://a.example/?x=\u003c1\u003e\u0026y\"}","parent_id":0,)"
                          R"("enabled":true,"interval_s":60,"timeout_s":5,"retries":0,"upside_down":false,)"
                          R"("created_at":"2023-11-14T22:13:20Z","updated_at":"2023-11-14T22:13:20.5Z"})");
  // A checked monitor carries its stored health and last check time.
  monitor.parent_id.reset();
  monitor.health = kHealthDown;
  monitor.last_check_at = kWhole;
  ExpectWireForm(monitor, R"({"id":3,"name":"web","type":"http",)"
                          R"("config":"{\"url\":\"https://a.example/?x=\u003c1\u003e\u0026y\"}",)"
                          R"("enabled":true,"interval_s":60,"timeout_s":5,"retries":0,"upside_down":false,)"
                          R"("created_at":"2023-11-14T22:13:20Z","updated_at":"2023-11-14T22:13:20.5Z",)"
                          R"("health":"down","last_check_at":"2023-11-14T22:13:20Z"})");

  // last_seen_at is not set and loses its key, while the unset user_agent and ip stay as "".
  ExpectWireForm(SessionDTO{.id = "s1", .user_id = 2, .created_at = kWhole, .expires_at = kWhole},
                 R"({"id":"s1","user_id":2,"created_at":"2023-11-14T22:13:20Z",)"
                 R"("expires_at":"2023-11-14T22:13:20Z","user_agent":"","ip":""})");

  CheckResultDTO result{.monitor_id = 3,
                        .success = true,
                        .raw_success = false,
                        .duration_ms = 12,
                        .health = kHealthUp,
                        .checked_at = kWhole};
  ExpectWireForm(result, R"({"monitor_id":3,"success":true,"raw_success":false,"duration_ms":12,"health":"up",)"
                         R"("checked_at":"2023-11-14T22:13:20Z"})");
  // An empty object must give the same text as the null details just before it.
  result.details = json::Value::object();
  ExpectWireForm(result, R"({"monitor_id":3,"success":true,"raw_success":false,"duration_ms":12,"health":"up",)"
                         R"("checked_at":"2023-11-14T22:13:20Z"})");
  result.diagnostic = "slow";
  // Members are given as status, cert, b but written as b, cert, status: object keys come out
  // sorted, which keeps the text stable.
  result.details = json::Value{{"status", 200}, {"cert", {{"subject", "CN=a"}}}, {"b", 1.5}};
  ExpectWireForm(result, R"({"monitor_id":3,"success":true,"raw_success":false,"duration_ms":12,"health":"up",)"
                         R"("diagnostic":"slow","details":{"b":1.5,"cert":{"subject":"CN=a"},"status":200},)"
                         R"("checked_at":"2023-11-14T22:13:20Z"})");

  ExpectWireForm(LoginResponse{.access_token = "a", .refresh_token = "r", .expires_in = 900},
                 R"({"access_token":"a","refresh_token":"r","expires_in":900})");
  ExpectWireForm(LoginResponse{.user = UserDTO{.id = 1, .role = kRoleUser}, .requires_2fa = true, .temp_token = "t"},
                 R"({"user":{"id":1,"username":"","display_name":"","role":"user","must_change_password":false,)"
                 R"("totp_required":false,"created_at":"0001-01-01T00:00:00Z",)"
                 R"("updated_at":"0001-01-01T00:00:00Z"},"requires_2fa":true,"temp_token":"t"})");

  // A present false is sent, and the empty request on the next line gives {}, so the two stay
  // distinct.
  ExpectWireForm(UpdateUserRequest{.disabled = false}, R"({"disabled":false})");
  ExpectWireForm(UpdateUserRequest{}, "{}");
  ExpectWireForm(UpdateUserRequest{.display_name = "", .role = kRoleAdmin, .totp_required = true},
                 R"({"display_name":"","role":"admin","totp_required":true})");

  // temperature_c holds 0.0 and is written as 0, while connected_clients holds nothing and has no
  // key.
  ExpectWireForm(
      DeviceTelemetryDTO{.monitor_id = 4, .cpu_load_percent = 12.5, .temperature_c = 0.0, .last_polled_at = kWhole},
      R"({"monitor_id":4,"device_type":"","model":"","firmware_version":"","uptime_seconds":0,)"
      R"("cpu_load_percent":12.5,"memory_total_bytes":0,"memory_used_bytes":0,"memory_free_bytes":0,)"
      R"("temperature_c":0,"last_polled_at":"2023-11-14T22:13:20Z"})");
  ExpectWireForm(DeviceActionRequest{.action = "reboot"}, R"({"action":"reboot"})");
  ExpectWireForm(MikrotikConfig{.host = ""}, R"({"host":""})");
  ExpectWireForm(UnifiConfig{.host = "10.0.0.1", .is_unifi_os = true, .snmp_port = 161},
                 R"({"host":"10.0.0.1","is_unifi_os":true,"snmp_port":161})");
  ExpectWireForm(RouterSecretPayload{}, "{}");

  // 253402300799 is the last second of year 9999, the latest that a four-digit RFC 3339 year can
  // show.
  ExpectWireForm(
      TLSCertificateDTO{.subject = "CN=a", .expires_at = Time::FromUnix(253402300799), .dns_names = {"a.example"}},
      R"({"subject":"CN=a","issuer":"","valid_from":"0001-01-01T00:00:00Z",)"
      R"("expires_at":"9999-12-31T23:59:59Z","days_remaining":0,"dns_names":["a.example"],)"
      R"("is_expired":false,"is_not_yet_valid":false})");
}

// 1e3 is a whole number but is refused for its exponent form, and 18446744073709551615 is 2^64-1,
// beyond the int64_t maximum of 9223372036854775807.
TEST(RecordsTest, DecodingIsStrictAboutTypes) {
  // Integer fields refuse anything that is not an integer in range; the
  // config refuses an embedded object.
  for (const char* text : {
           R"({"id":1.5})",
           R"({"id":1e3})",
           R"({"id":18446744073709551615})",
           R"({"id":"1"})",
           R"({"config":{"url":"x"}})",
           R"({"created_at":"yesterday"})",
       }) {
    // A fresh record for each text, so one failed decode cannot influence the next.
    MonitorDTO m;
    EXPECT_TRUE(json::Decode(text, m)) << text;
  }
  MonitorDTO m;
  // Keys in another case still match, null leaves the optional empty, and the unknown "extra" is
  // skipped without an error.
  ASSERT_FALSE(json::Decode(R"({"ID":9,"Name":"m","parent_id":null,"extra":[1]})", m));
  EXPECT_EQ(m.id, 9);
  EXPECT_EQ(m.name, "m");
  EXPECT_FALSE(m.parent_id.has_value());

  // A bad field is reported while the others are still filled in.
  UserDTO u;
  // 2.5 cannot fill the integer id, yet the username after it is still stored; a caller that gets
  // an error may hold a partly filled record.
  Error err = json::Decode(R"({"id":2.5,"username":"bob"})", u);
  EXPECT_TRUE(err.Is(json::ErrType())) << err.Text();
  EXPECT_EQ(u.username, "bob");

  CheckResultDTO r;
  // Both texts are well-formed JSON, so the error has to come from the object check on details.
  EXPECT_TRUE(json::Decode(R"({"details":[1,2]})", r));
  EXPECT_TRUE(json::Decode(R"({"details":"text"})", r));
}

// A null list must read as an empty one without an error, and the list beside it must still be
// filled.
TEST(RecordsTest, NullListDecodesEmpty) {
  TLSCertificateDTO c;
  ASSERT_FALSE(json::Decode(R"({"dns_names":null,"ip_addresses":["10.0.0.1"]})", c));
  EXPECT_TRUE(c.dns_names.empty());
  EXPECT_EQ(c.ip_addresses, std::vector<std::string>{"10.0.0.1"});
}

// Roles and health states are plain strings, so "auditor" and "maintenance", which match no named
// constant, must decode without an error and keep their text.
TEST(RecordsTest, UnknownTextValuesPassThrough) {
  UserDTO u;
  ASSERT_FALSE(json::Decode(R"({"role":"auditor"})", u));
  EXPECT_EQ(u.role, "auditor");
  CheckResultDTO r;
  ASSERT_FALSE(json::Decode(R"({"health":"maintenance"})", r));
  EXPECT_EQ(r.health, "maintenance");
}

}  // namespace
}  // namespace ostrel::types
