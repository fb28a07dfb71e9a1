/*
 * Turns the loosely typed details of a check result into a TLSCertificateDTO and renders that as a
 * status, a text report or JSON. ExtractTLSCertificate picks the object to read, ParseCertMap
 * copies its keys through type-checked helpers, and the expiry fields are then recomputed against
 * the given time. A key that is missing or of the wrong kind leaves its field at the default, so a
 * bad value costs one fact and not the whole certificate. Summary and FormatDetails use the stored
 * flags and day count without asking the clock, so they are as old as the extraction.
 */
#include "core/pkg/types/tls_certificate.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/pkg/runtime/json_record.h"

namespace ostrel::types {
namespace {

void CopyText(const json::Value& m, const char* key, std::string& out) {
  auto it = m.find(key);
  if (it != m.end() && it->is_string()) out = it->get<std::string>();
}

void CopyBool(const json::Value& m, const char* key, bool& out) {
  auto it = m.find(key);
  if (it != m.end() && it->is_boolean()) out = it->get<bool>();
}

// Details may come from a generic decoder where every number is a decimal,
// so all number kinds count; decimals are cut toward zero and values beyond
// int64 saturate instead of overflowing the cast.
void CopyWhole(const json::Value& m, const char* key, int64_t& out) {
  auto it = m.find(key);
  if (it == m.end()) return;
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    // An unsigned value of 2^63 or more does not fit; 2^63 itself becomes 9223372036854775807.
    out = u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                         : static_cast<int64_t>(u);
  } else if (it->is_number_integer()) {
    out = it->get<int64_t>();
  } else if (it->is_number_float()) {
    const double d = std::trunc(it->get<double>());
    // The int64 maximum has no exact double and would round up to 2^63, so the upper test is >=
    // 2^63. The minimum, -2^63, is exact and fits, so the lower test is a strict <.
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    // NaN fails both range tests and would reach the cast, which is undefined for it.
    if (std::isnan(d)) return;
    if (d >= kLimit)
      out = std::numeric_limits<int64_t>::max();
    else if (d < -kLimit)
      out = std::numeric_limits<int64_t>::min();
    else
      out = static_cast<int64_t>(d);
  }
}

// Text that does not parse leaves the time as it was, so ParseCertMap sees a zero expiry for
// "soon" and keeps the day count that was sent.
void CopyTime(const json::Value& m, const char* key, Time& out) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return;
  const std::string& text = it->get_ref<const std::string&>();
  if (text.empty()) return;
  if (auto t = Time::ParseRfc3339(text); t.ok()) out = *t;
}

void CopyTexts(const json::Value& m, const char* key, std::vector<std::string>& out) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_array()) return;
  // An array replaces the list even if no element qualifies; any other kind of value leaves it
  // alone.
  out.clear();
  for (const json::Value& e : *it) {
    if (e.is_string() && !e.get_ref<const std::string&>().empty()) out.push_back(e.get<std::string>());
  }
}

// Whole days until the instant, rounded up. Worked out from seconds rather
// than a nanosecond duration, which would saturate for a 9999 expiry.
int64_t DaysUntil(const Time& now, const Time& when) {
  // The nanosecond difference may be negative and then corrects the seconds: from 10.8 s to 12.3 s
  // is 2 - 0.5 = 1.5 s.
  const double seconds =
      static_cast<double>(when.Unix() - now.Unix()) + static_cast<double>(when.Nanos() - now.Nanos()) / 1e9;
  // 36 hours are 1.5 days and give 2, while exactly 48 hours stay 2.
  return static_cast<int64_t>(std::ceil(seconds / 3600 / 24));
}

TLSCertificateDTO ParseCertMap(const json::Value& m, Time now) {
  TLSCertificateDTO c;
  CopyText(m, "subject", c.subject);
  CopyText(m, "issuer", c.issuer);
  CopyText(m, "serial_number", c.serial_number);
  CopyText(m, "signature_algorithm", c.signature_algorithm);
  CopyText(m, "public_key_algorithm", c.public_key_algorithm);
  CopyText(m, "fingerprint_sha256", c.fingerprint_sha256);
  CopyText(m, "tls_version", c.tls_version);
  CopyText(m, "cipher_suite", c.cipher_suite);
  CopyBool(m, "is_expired", c.is_expired);
  CopyBool(m, "is_not_yet_valid", c.is_not_yet_valid);
  CopyWhole(m, "days_remaining", c.days_remaining);
  CopyTime(m, "expires_at", c.expires_at);
  CopyTime(m, "valid_from", c.valid_from);
  CopyTexts(m, "dns_names", c.dns_names);
  CopyTexts(m, "ip_addresses", c.ip_addresses);

  // The flags and day count sent by the probe may be stale by now.
  if (!c.expires_at.IsZero()) {
    c.is_expired = now > c.expires_at;
    // At the very instant of expiry the certificate is not yet expired but DaysUntil gives 0; the
    // floor of 1 keeps 0 for expired certificates whenever the expiry is known.
    c.days_remaining = c.is_expired ? 0 : std::max<int64_t>(1, DaysUntil(now, c.expires_at));
  }
  // This can set the flag but does not clear it: a true sent in the details stays, even when
  // valid_from has passed.
  if (!c.valid_from.IsZero() && now < c.valid_from) c.is_not_yet_valid = true;
  return c;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

}  // namespace

std::optional<TLSCertificateDTO> ExtractTLSCertificate(const json::Value& details, Time now) {
  if (!details.is_object()) return std::nullopt;
  for (const char* key : {"cert", "tls_cert"}) {
    auto it = details.find(key);
    if (it != details.end() && it->is_object()) return ParseCertMap(*it, now);
  }
  // Presence is enough, whatever the value: with an expires_at of 5 the flat details are read, the
  // expiry stays zero and the sent flags and days stand.
  if (details.contains("expires_at")) return ParseCertMap(details, now);
  return std::nullopt;
}

std::optional<TLSCertificateDTO> ExtractTLSCertificate(const json::Value& details) {
  return ExtractTLSCertificate(details, Time::Now());
}

// The order of the tests is the precedence: with both flags set and 5 days left the answer is
// "Expired".
std::string TLSCertificateDTO::Summary() const {
  if (is_expired) return "Expired";
  if (is_not_yet_valid) return "Not Yet Valid";
  if (days_remaining == 1) return "1 Day Remaining";
  return fmt::format("{} Days Remaining", days_remaining);
}

std::string TLSCertificateDTO::FormatDetails() const {
  std::string out = "=== TLS Certificate Information ===\n";
  // Dropping empty values here lets the calls below name each text field without a test; an empty
  // name list joins to empty text and drops out too.
  auto line = [&](std::string_view label, const std::string& value) {
    if (!value.empty()) out += fmt::format("{}: {}\n", label, value);
  };
  line("Subject", subject);
  line("Issuer", issuer);
  if (!valid_from.IsZero()) line("Valid From", valid_from.UtcDateTime());
  if (!expires_at.IsZero()) line("Expires At", fmt::format("{} ({})", expires_at.UtcDateTime(), Summary()));
  line("SANs (DNS)", Join(dns_names));
  line("SANs (IP)", Join(ip_addresses));
  line("Serial Number", serial_number);
  line("SHA-256 Fingerprint", fingerprint_sha256);
  line("Signature Algorithm", signature_algorithm);
  line("Public Key Algorithm", public_key_algorithm);
  line("TLS Version", tls_version);
  line("Cipher Suite", cipher_suite);
  return out;
}

// ParseCertMap reads the same keys without this table, so a renamed key has to change in both
// places. FromJson takes no clock and does not recompute the expiry fields.
constexpr json::Record kTLSCertificateDTO{
    "TLSCertificateDTO",
    json::Key("subject", &TLSCertificateDTO::subject),
    json::Key("issuer", &TLSCertificateDTO::issuer),
    json::Key("valid_from", &TLSCertificateDTO::valid_from),
    json::Key("expires_at", &TLSCertificateDTO::expires_at),
    json::Key("days_remaining", &TLSCertificateDTO::days_remaining),
    json::KeyOmitEmpty("dns_names", &TLSCertificateDTO::dns_names),
    json::KeyOmitEmpty("ip_addresses", &TLSCertificateDTO::ip_addresses),
    json::KeyOmitEmpty("serial_number", &TLSCertificateDTO::serial_number),
    json::KeyOmitEmpty("signature_algorithm", &TLSCertificateDTO::signature_algorithm),
    json::KeyOmitEmpty("public_key_algorithm", &TLSCertificateDTO::public_key_algorithm),
    json::KeyOmitEmpty("fingerprint_sha256", &TLSCertificateDTO::fingerprint_sha256),
    json::KeyOmitEmpty("tls_version", &TLSCertificateDTO::tls_version),
    json::KeyOmitEmpty("cipher_suite", &TLSCertificateDTO::cipher_suite),
    json::Key("is_expired", &TLSCertificateDTO::is_expired),
    json::Key("is_not_yet_valid", &TLSCertificateDTO::is_not_yet_valid),
};

void ToJson(json::Writer& w, const TLSCertificateDTO& v) { kTLSCertificateDTO.Write(w, v); }
Error FromJson(const json::Value& j, TLSCertificateDTO& v) { return kTLSCertificateDTO.Read(j, v); }

}  // namespace ostrel::types
