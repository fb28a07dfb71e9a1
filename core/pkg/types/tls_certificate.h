// Certificate facts of an HTTPS or TLS check, as the client shows them.
//
// The probes write the facts into a check result's details under "cert"
// (older servers also wrote them flat beside it); ExtractTLSCertificate reads
// them back and recomputes the expiry flags against a clock. The server cuts
// long name lists: such a list ends with a text "... N more", kept and shown
// like a name. All functions are pure apart from the clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/pkg/runtime/json.h"
#include "core/pkg/runtime/time.h"

namespace ostrel::types {

struct TLSCertificateDTO {
  std::string subject;
  std::string issuer;
  Time valid_from;  // the zero time when unknown
  Time expires_at;  // the zero time when unknown
  int64_t days_remaining = 0;
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  std::string serial_number;
  std::string signature_algorithm;
  std::string public_key_algorithm;
  std::string fingerprint_sha256;
  std::string tls_version;
  std::string cipher_suite;
  bool is_expired = false;
  bool is_not_yet_valid = false;

  // One-line status: "Expired", "Not Yet Valid", "1 Day Remaining" or
  // "<n> Days Remaining".
  std::string Summary() const;
  // A multi-line report, one line per known fact, each ending in "\n".
  std::string FormatDetails() const;
};

// The certificate in a check result's details (a JSON object): the object
// under "cert", else under "tls_cert", else the details themselves when they
// hold "expires_at"; nothing otherwise. Expiry is judged against now.
std::optional<TLSCertificateDTO> ExtractTLSCertificate(const json::Value& details, Time now);
std::optional<TLSCertificateDTO> ExtractTLSCertificate(const json::Value& details);

void ToJson(json::Writer& w, const TLSCertificateDTO& v);
Error FromJson(const json::Value& j, TLSCertificateDTO& v);

}  // namespace ostrel::types
