/*
 * Checks the certificate facts against certificates made on the spot by MakeCert. Most tests go
 * through DetailsOf, which judges validity at the current time and extracts the details as one
 * step; the window test instead passes chosen instants to JudgeValidity. The last test feeds the
 * details to the client's own reader, so a changed key or value form shows up as a mismatch
 * between the two sides.
 */
#include "server/internal/checkers/certificate.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/pkg/types/tls_certificate.h"
#include "server/internal/checkers/testing/web_test_certs.h"

namespace ostrel::checkers {
namespace {

using namespace std::chrono_literals;
using testing::CertSpec;
using testing::KeyKind;
using testing::MakeCert;

const TLSConnectionState kTls13{0x0304, 0x1301, "TLS_AES_128_GCM_SHA256"};

// Without an issuer the certificate names itself as its issuer. The certificate is gone once this
// returns; the JSON holds its own copies of the facts.
json::Value DetailsOf(const CertSpec& spec, const testing::TestCert* issuer = nullptr) {
  const testing::TestCert c = MakeCert(spec, issuer);
  const CertificateValidity v = JudgeValidity(c.cert.get(), Time::Now());
  return ExtractPeerCertificateDetails(c.cert.get(), v.days_remaining, v.expired, v.not_yet_valid, kTls13);
}

TEST(CertificateDetailsTest, NamesAndSerials) {
  // Made once and shared by the cases with by_ca set, so their issuer differs from their subject.
  const testing::TestCert ca = MakeCert({.common_name = "Ostrel Test CA", .ca = true});
  struct Case {
    const char* what;
    CertSpec spec;
    bool by_ca;
    const char* subject;
    const char* issuer;
    const char* serial;
  } cases[] = {
      {"common name wins",
       {.common_name = "web.test", .dns_names = {"a.test"}},
       true,
       "web.test",
       "Ostrel Test CA",
       "1001"},
      {"first DNS name without a CN", {.dns_names = {"a.test", "b.test"}}, true, "a.test", "Ostrel Test CA", "1001"},
      {"RFC 2253 text without either",
       {.ip_addresses = {"10.0.0.1"}},
       false,
       "O=Ostrel Test,C=DE",
       "O=Ostrel Test,C=DE",
       "1001"},
      {"UTF-8 kept in names", {.organization = "Prüfstelle"}, false, "O=Prüfstelle,C=DE", "O=Prüfstelle,C=DE", "1001"},
      {"leading zero dropped", {.common_name = "x", .serial_hex = "ABC"}, false, "x", "x", "abc"},
      {"negative serial", {.common_name = "x", .serial_hex = "-1234"}, false, "x", "x", "-1234"},
      {"zero serial", {.common_name = "x", .serial_hex = "0"}, false, "x", "x", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // d is a copy, not a reference: the object that ["cert"] looks into ends with this statement.
    const json::Value d = DetailsOf(c.spec, c.by_ca ? &ca : nullptr)["cert"];
    EXPECT_EQ(d["subject"], c.subject);
    EXPECT_EQ(d["issuer"], c.issuer);
    EXPECT_EQ(d["serial_number"], c.serial);
  }
}

// Every fact once, under "cert": a certificate's names sent twice doubled
// the live messages of every check.
TEST(CertificateDetailsTest, AltNamesAreListsOrNullOnceUnderCert) {
  // The third address is IPv4-mapped and is expected back in its plain IPv4 form, with the order
  // of the list kept.
  const json::Value d = DetailsOf({.common_name = "x",
                                   .dns_names = {"a.test", "*.b.test"},
                                   .ip_addresses = {"127.0.0.2", "2001:db8::1", "::ffff:10.1.2.3"}});
  // A single top-level key proves that no fact is repeated beside "cert".
  ASSERT_EQ(d.size(), 1u) << d.dump();
  EXPECT_EQ(d["cert"]["dns_names"], json::Value({"a.test", "*.b.test"}));
  EXPECT_EQ(d["cert"]["ip_addresses"], json::Value({"127.0.0.2", "2001:db8::1", "10.1.2.3"}));
  const json::Value none = DetailsOf({.common_name = "x"})["cert"];
  // The key has to exist and hold null; leaving it out would fail as well as sending an empty
  // list.
  EXPECT_TRUE(none.contains("dns_names") && none["dns_names"].is_null());
  EXPECT_TRUE(none.contains("ip_addresses") && none["ip_addresses"].is_null());
}

TEST(CertificateDetailsTest, Algorithms) {
  // An RSA signer for EC certificates. It separates the two answers: the signature text follows
  // this key, the public key text follows the certificate's own.
  const testing::TestCert rsa_ca = MakeCert({.common_name = "rsa ca", .key = KeyKind::kRsa2048, .ca = true});
  struct Case {
    CertSpec spec;
    bool by_rsa_ca;
    const char* signature;
    const char* public_key;
  } cases[] = {
      {{.key = KeyKind::kEcdsaP256}, false, "ECDSA-SHA256", "ECDSA"},
      {{.key = KeyKind::kEcdsaP256, .digest = "SHA384"}, false, "ECDSA-SHA384", "ECDSA"},
      {{.key = KeyKind::kEcdsaP256}, true, "SHA256-RSA", "ECDSA"},
      {{.key = KeyKind::kRsa2048, .digest = "SHA1"}, false, "SHA1-RSA", "RSA"},
      {{.key = KeyKind::kRsa2048, .digest = "SHA512"}, false, "SHA512-RSA", "RSA"},
      {{.key = KeyKind::kEcdsaP256, .digest = "SHA384", .pss = true}, true, "SHA384-RSAPSS", "ECDSA"},
      {{.key = KeyKind::kEd25519}, false, "Ed25519", "Ed25519"},
      {{.key = KeyKind::kRsa2048, .digest = "SHA3-256"}, false, "0", "RSA"},  // outside the known list
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signature);
    // Where by_rsa_ca is false the certificate is signed with its own key, so both texts name the
    // same family unless the digest is unknown and the signature reads "0".
    const json::Value d = DetailsOf(c.spec, c.by_rsa_ca ? &rsa_ca : nullptr);
    EXPECT_EQ(d["cert"]["signature_algorithm"], c.signature);
    EXPECT_EQ(d["cert"]["public_key_algorithm"], c.public_key);
  }
}

TEST(CertificateDetailsTest, ValidityWindow) {
  const testing::TestCert c = MakeCert({.common_name = "x", .not_before = -24h, .not_after = 72h});
  // Only the bounds are wanted from this call. They are read back from the certificate, in whole
  // seconds, so the instants below sit exactly on its edges whatever the clock said when it was
  // made.
  const CertificateValidity at_issue = JudgeValidity(c.cert.get(), Time::Now());
  const Time not_before = Time::FromUnix(at_issue.not_before);
  const Time not_after = Time::FromUnix(at_issue.not_after);
  // From 24 hours back to 72 hours ahead is 96 hours. The last case relies on it: one second
  // before the start leaves 4 days and a second, which rounds up to 5.
  ASSERT_EQ(at_issue.not_after - at_issue.not_before, 96 * 3600);
  struct Case {
    const char* what;
    Time now;
    bool expired, not_yet_valid;
    int64_t days;
  } cases[] = {
      {"3 days left", not_after.AddSeconds(-72 * 3600), false, false, 3},
      {"a second over 2 days rounds up", not_after.AddSeconds(-48 * 3600 - 1), false, false, 3},
      {"12 hours count as a day", not_after.AddSeconds(-12 * 3600), false, false, 1},
      {"the last second", not_after, false, false, 1},
      {"just after", not_after.Add(1ns), true, false, 0},
      {"long expired", not_after.AddSeconds(400 * 86400), true, false, 0},
      {"before the start", not_before.AddSeconds(-1), false, true, 5},
  };
  // The same certificate is judged at each instant, so only now varies. At not_after itself no
  // time is left, yet the result is 1 day; a nanosecond later it is expired with 0.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const CertificateValidity v = JudgeValidity(c.cert.get(), k.now);
    EXPECT_EQ(v.expired, k.expired);
    EXPECT_EQ(v.not_yet_valid, k.not_yet_valid);
    EXPECT_EQ(v.days_remaining, k.days);
  }
  // The empty cipher name forces the numeric form, and the day count 3 is simply passed through.
  const json::Value d = ExtractPeerCertificateDetails(c.cert.get(), 3, false, false, {0x0303, 0xC02B, ""})["cert"];
  EXPECT_EQ(d["valid_from"], not_before.Rfc3339());
  EXPECT_EQ(d["expires_at"], not_after.Rfc3339());
  EXPECT_TRUE(d["expires_at"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(d["cipher_suite"], "0xC02B");  // no name known: the number
  EXPECT_EQ(d["tls_version"], "TLS 1.2");
  // 31 pairs with a colon and one without make the 32 bytes of a SHA-256 digest.
  EXPECT_TRUE(
      std::regex_match(d["fingerprint_sha256"].get<std::string>(), std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}")));
}

// A signed 64-bit count of nanoseconds since 1970 ends in 2262, so this date works only while the
// calculation stays in seconds.
TEST(CertificateDetailsTest, NoExpiryDateFitsTheClock) {
  const testing::TestCert c = MakeCert({.common_name = "x", .not_after_text = "99991231235959Z"});
  const CertificateValidity v = JudgeValidity(c.cert.get(), Time::Now());
  EXPECT_FALSE(v.expired);
  // The year 9999 ends about 2932896 days after 1970, so this bound holds for clocks up to about
  // 2060.
  EXPECT_GT(v.days_remaining, 2900000);
  EXPECT_EQ(CertificateTimeText(v.not_after), "9999-12-31T23:59:59Z");
}

// The last two numbers have no name and show the fallback: upper-case hexadecimal padded to four
// digits, so 5 reads "0x0005".
TEST(CertificateDetailsTest, VersionNames) {
  const std::pair<uint16_t, const char*> cases[] = {{0x0304, "TLS 1.3"}, {0x0303, "TLS 1.2"}, {0x0302, "TLS 1.1"},
                                                    {0x0301, "TLS 1.0"}, {0x0300, "SSLv3"},   {0xFEFD, "0xFEFD"},
                                                    {0x0005, "0x0005"}};
  for (const auto& [v, name] : cases) EXPECT_EQ(TLSVersionName(v), name);
}

// The client builds its certificate record from these details; every fact
// must come back as the probe wrote it.
TEST(CertificateDetailsTest, ClientReadsTheDetailsBack) {
  const testing::TestCert ca = MakeCert({.common_name = "Ostrel Test CA", .ca = true});
  const testing::TestCert leaf = MakeCert(
      {.common_name = "web.test", .dns_names = {"web.test"}, .ip_addresses = {"192.0.2.7"}, .serial_hex = "0BEEF"},
      &ca);
  // One instant serves both the judgement and the client's reading, so the two cannot fall on
  // different sides of a day boundary.
  const Time now = Time::Now();
  const CertificateValidity v = JudgeValidity(leaf.cert.get(), now);
  const json::Value details =
      ExtractPeerCertificateDetails(leaf.cert.get(), v.days_remaining, v.expired, v.not_yet_valid, kTls13);
  const auto dto = types::ExtractTLSCertificate(details, now);
  ASSERT_TRUE(dto.has_value());
  EXPECT_EQ(dto->subject, "web.test");
  EXPECT_EQ(dto->issuer, "Ostrel Test CA");
  EXPECT_EQ(dto->valid_from.Unix(), v.not_before);
  EXPECT_EQ(dto->expires_at.Unix(), v.not_after);
  // The spec sets no end date, so this rests on MakeCert's default lifetime. The moments spent
  // since the certificate was made do not matter: slightly under 30 days rounds up to 30.
  EXPECT_EQ(dto->days_remaining, 30);
  EXPECT_EQ(dto->dns_names, std::vector<std::string>{"web.test"});
  EXPECT_EQ(dto->ip_addresses, std::vector<std::string>{"192.0.2.7"});
  // The serial was given as "0BEEF"; the leading zero and the upper case are both gone by the time
  // the client reads it.
  EXPECT_EQ(dto->serial_number, "beef");
  EXPECT_EQ(dto->signature_algorithm, "ECDSA-SHA256");
  EXPECT_EQ(dto->public_key_algorithm, "ECDSA");
  EXPECT_EQ(dto->fingerprint_sha256, details["cert"]["fingerprint_sha256"]);
  EXPECT_EQ(dto->tls_version, "TLS 1.3");
  EXPECT_EQ(dto->cipher_suite, "TLS_AES_128_GCM_SHA256");
  EXPECT_FALSE(dto->is_expired);
  EXPECT_EQ(dto->Summary(), "30 Days Remaining");

  // Older servers also sent the facts at the top level; a client reads them
  // there when no "cert" object came.
  const json::Value flat = details["cert"];
  const auto from_flat = types::ExtractTLSCertificate(flat, now);
  ASSERT_TRUE(from_flat.has_value());
  EXPECT_EQ(from_flat->subject, "web.test");
  EXPECT_EQ(from_flat->expires_at.Unix(), v.not_after);
}

}  // namespace
}  // namespace ostrel::checkers
