/*
 * Exercises extraction, the status line and the text report against a fixed time, so the expected
 * day counts hold whenever the tests run. The Extract table feeds small details objects through
 * ExtractTLSCertificate and compares the fields that are chosen, filtered or recomputed; a second
 * test covers the facts that are merely copied. Summary and FormatDetails are tested on structs
 * filled in by hand, which separates their wording from the parsing.
 */
#include "core/pkg/types/tls_certificate.h"

#include <gtest/gtest.h>

#include <limits>

namespace ostrel::types {
namespace {

// Some rows below spell out dates that were worked out from this instant, so changing it changes
// their expected days.
const Time kNow = Time::FromUnix(1700000000);  // 2023-11-14T22:13:20Z

// Gives RFC 3339 text, the form in which CopyTime accepts a time; a negative offset gives a moment
// in the past.
std::string At(int64_t seconds_from_now) { return kNow.AddSeconds(seconds_from_now).Rfc3339(); }

TEST(TLSCertificateTest, Extract) {
  constexpr int64_t kHour = 3600;
  struct Want {
    // Nested and flat objects carry different subjects, so this shows which of them was read. It
    // stays empty when a row gives none or one that is not text.
    std::string subject;
    int64_t days;
    bool expired;
    bool not_yet_valid;
    std::vector<std::string> dns_names;
  };
  struct Case {
    const char* name;
    json::Value details;
    // Empty when the details should yield no certificate at all.
    std::optional<Want> want;
  };
  // Rows with an unusable expires_at ("soon", "" or 5) select the flat details but leave the
  // expiry zero, so the sent days_remaining survives and its conversion can be seen. The offset
  // expiry is 22:13:20Z two days later, exactly 48 hours, hence 2 and not 3. The year 9999 row is
  // 251702300799 seconds away, about 2913221.07 days, rounded up to 2913222.
  const Case cases[] = {
      {"nested cert wins over flat keys",
       {{"subject", "CN=flat"},
        {"expires_at", At(36 * kHour)},
        {"cert", {{"subject", "CN=nested"}, {"expires_at", At(kHour)}}}},
       Want{"CN=nested", 1, false, false, {}}},
      {"tls_cert only",
       {{"tls_cert", {{"subject", "CN=t"}, {"expires_at", At(36 * kHour)}}}},
       Want{"CN=t", 2, false, false, {}}},
      {"cert that is not an object falls through to flat keys",
       {{"cert", "CN=x"}, {"subject", "CN=flat"}, {"expires_at", At(48 * kHour)}},
       Want{"CN=flat", 2, false, false, {}}},
      {"no certificate keys", {{"status_code", 200}, {"cert", "x"}}, std::nullopt},
      {"not an object", json::Value::array({1}), std::nullopt},
      {"null", json::Value(), std::nullopt},
      {"expires_at of any value selects the map",
       {{"expires_at", 5}, {"days_remaining", 7}},
       Want{"", 7, false, false, {}}},
      {"expiry recomputed over stale values",
       {{"expires_at", At(-1)}, {"is_expired", false}, {"days_remaining", 30}},
       Want{"", 0, true, false, {}}},
      {"expiring this very second is not expired", {{"expires_at", At(0)}}, Want{"", 1, false, false, {}}},
      {"fraction of an hour left counts as a day",
       {{"expires_at", "2023-11-14T22:13:20.5Z"}},
       Want{"", 1, false, false, {}}},
      {"offset expiry", {{"expires_at", "2023-11-16T23:13:20+01:00"}}, Want{"", 2, false, false, {}}},
      {"decimal days cut toward zero",
       {{"expires_at", "soon"}, {"days_remaining", 12.9}},
       Want{"", 12, false, false, {}}},
      {"huge decimal days saturate",
       {{"expires_at", ""}, {"days_remaining", 1e300}},
       Want{"", std::numeric_limits<int64_t>::max(), false, false, {}}},
      {"unsigned days",
       {{"expires_at", ""}, {"days_remaining", uint64_t{1} << 63}},
       Want{"", std::numeric_limits<int64_t>::max(), false, false, {}}},
      {"valid from ahead",
       {{"valid_from", At(24 * kHour)}, {"expires_at", At(48 * kHour)}},
       Want{"", 2, false, true, {}}},
      {"stale not-yet-valid flag is kept",
       {{"valid_from", At(-kHour)}, {"is_not_yet_valid", true}, {"expires_at", At(kHour)}},
       Want{"", 1, false, true, {}}},
      {"dns names keep non-empty texts",
       {{"expires_at", At(kHour)}, {"dns_names", {"a.example", "", 5, "b.example"}}},
       Want{"", 1, false, false, {"a.example", "b.example"}}},
      {"wrong types ignored",
       {{"expires_at", At(kHour)}, {"subject", 5}, {"is_expired", "yes"}, {"dns_names", "a.example"}},
       Want{"", 1, false, false, {}}},
      {"year 9999 expiry", {{"expires_at", "9999-12-31T23:59:59Z"}}, Want{"", 2913222, false, false, {}}},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure message, since the rows share the same assertion lines.
    SCOPED_TRACE(c.name);
    auto got = ExtractTLSCertificate(c.details, kNow);
    // Has to be fatal: going on with only one side filled would read an empty optional below.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    // Both sides are empty here, as the assertion above has shown they agree.
    if (!got) continue;
    EXPECT_EQ(got->subject, c.want->subject);
    EXPECT_EQ(got->days_remaining, c.want->days);
    EXPECT_EQ(got->is_expired, c.want->expired);
    EXPECT_EQ(got->is_not_yet_valid, c.want->not_yet_valid);
    EXPECT_EQ(got->dns_names, c.want->dns_names);
  }
}

// Each text fact gets its own value, so a key copied into the wrong field would show up.
TEST(TLSCertificateTest, ExtractReadsEveryFact) {
  json::Value details = {{"cert",
                          {{"subject", "CN=a.example"},
                           {"issuer", "CN=Test CA"},
                           {"valid_from", "2023-01-01T00:00:00Z"},
                           {"expires_at", "2024-01-01T00:00:00Z"},
                           {"ip_addresses", {"10.0.0.1"}},
                           {"serial_number", "1234ABCD"},
                           {"signature_algorithm", "ECDSA-SHA256"},
                           {"public_key_algorithm", "ECDSA"},
                           {"fingerprint_sha256", "ab12"},
                           {"tls_version", "TLS 1.3"},
                           {"cipher_suite", "TLS_AES_128_GCM_SHA256"}}}};
  auto c = ExtractTLSCertificate(details, kNow);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->issuer, "CN=Test CA");
  // 1672531200 is the start of 2023 in UTC, and the expiry of 1704067200 is exactly 365 days
  // later.
  EXPECT_EQ(c->valid_from, Time::FromUnix(1672531200));
  EXPECT_EQ(c->expires_at, Time::FromUnix(1704067200));
  EXPECT_EQ(c->ip_addresses, std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(c->serial_number, "1234ABCD");
  EXPECT_EQ(c->signature_algorithm, "ECDSA-SHA256");
  EXPECT_EQ(c->public_key_algorithm, "ECDSA");
  EXPECT_EQ(c->fingerprint_sha256, "ab12");
  EXPECT_EQ(c->tls_version, "TLS 1.3");
  EXPECT_EQ(c->cipher_suite, "TLS_AES_128_GCM_SHA256");
  // 1704067200 - 1700000000 = 4067200 seconds, about 47.07 days, rounded up to 48.
  EXPECT_EQ(c->days_remaining, 48);
}

TEST(TLSCertificateTest, Summary) {
  struct Case {
    bool expired, not_yet_valid;
    int64_t days;
    const char* want;
  };
  // The first row sets both flags to prove that expiry wins. Zero days without the expired flag
  // can come from details with no usable expiry or day count, and takes the plural.
  const Case cases[] = {
      {true, true, 5, "Expired"},
      {false, true, 5, "Not Yet Valid"},
      {false, false, 1, "1 Day Remaining"},
      {false, false, 0, "0 Days Remaining"},
      {false, false, 30, "30 Days Remaining"},
  };
  for (const Case& c : cases) {
    // Designated initializers must follow the order in which the struct declares its fields, so
    // moving a field there can break this line and those below.
    TLSCertificateDTO cert{.days_remaining = c.days, .is_expired = c.expired, .is_not_yet_valid = c.not_yet_valid};
    EXPECT_EQ(cert.Summary(), c.want);
  }
}

TEST(TLSCertificateTest, FormatDetails) {
  // Only the subject is set, so the heading is printed and the empty texts, empty lists and zero
  // times leave no line.
  EXPECT_EQ(TLSCertificateDTO{.subject = "CN=a"}.FormatDetails(),
            "=== TLS Certificate Information ===\n"
            "Subject: CN=a\n");

  // Both times pass a nonzero third argument, 3600 and -18000, yet the expected text shows the
  // plain UTC instants of 1672531200 and 253402300799.
  TLSCertificateDTO full{.subject = "CN=a.example",
                         .issuer = "CN=Test CA",
                         .valid_from = Time::FromUnix(1672531200, 0, 3600),
                         .expires_at = Time::FromUnix(253402300799, 0, -18000),
                         .days_remaining = 2913222,
                         .dns_names = {"a.example", "b.example"},
                         .ip_addresses = {"10.0.0.1", "::1"},
                         .serial_number = "1234ABCD",
                         .signature_algorithm = "ECDSA-SHA256",
                         .public_key_algorithm = "ECDSA",
                         .fingerprint_sha256 = "ab12",
                         .tls_version = "TLS 1.3",
                         .cipher_suite = "TLS_AES_128_GCM_SHA256"};
  // The order of lines is part of the check and is not the struct's order: the dates come before
  // the day count's neighbours, and the fingerprint before the algorithms. The number in brackets
  // is the stored days_remaining, not one worked out from the expiry.
  EXPECT_EQ(full.FormatDetails(),
            "=== TLS Certificate Information ===\n"
            "Subject: CN=a.example\n"
            "Issuer: CN=Test CA\n"
            "Valid From: 2023-01-01 00:00:00 UTC\n"
            "Expires At: 9999-12-31 23:59:59 UTC (2913222 Days Remaining)\n"
            "SANs (DNS): a.example, b.example\n"
            "SANs (IP): 10.0.0.1, ::1\n"
            "Serial Number: 1234ABCD\n"
            "SHA-256 Fingerprint: ab12\n"
            "Signature Algorithm: ECDSA-SHA256\n"
            "Public Key Algorithm: ECDSA\n"
            "TLS Version: TLS 1.3\n"
            "Cipher Suite: TLS_AES_128_GCM_SHA256\n");
}

}  // namespace
}  // namespace ostrel::types
