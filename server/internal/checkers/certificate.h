// The facts of a server's certificate that the HTTP and TLS probes report.
//
// The client reads these details back (core/pkg/types/tls_certificate.h), so
// the key names and value forms here are a wire format. Pure functions,
// thread-safe.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <string>

#include "core/pkg/runtime/json.h"
#include "core/pkg/runtime/time.h"

namespace ostrel::checkers {

// What the connection negotiated, beside the certificate.
struct TLSConnectionState {
  uint16_t version = 0;     // protocol number: 0x0303 TLS 1.2, 0x0304 TLS 1.3
  uint16_t cipher_id = 0;   // IANA suite number
  std::string cipher_name;  // IANA name; empty when unknown
};

// A certificate's validity window judged at one instant. Times are Unix
// seconds: a not-after of 9999-12-31 does not fit a nanosecond clock.
struct CertificateValidity {
  int64_t not_before = 0;
  int64_t not_after = 0;
  bool expired = false;        // now is after not_after
  bool not_yet_valid = false;  // now is before not_before
  int64_t days_remaining = 0;  // 0 when expired, else whole days rounded up, at least 1
};
CertificateValidity JudgeValidity(X509* cert, Time now);

// Builds the details of a check from its server's first certificate: one
// object under "cert" with subject, issuer, valid_from, expires_at,
// days_remaining, dns_names, ip_addresses, serial_number, fingerprint_sha256,
// tls_version, cipher_suite, signature_algorithm, public_key_algorithm,
// is_expired and is_not_yet_valid.
json::Value ExtractPeerCertificateDetails(X509* cert, int64_t days_remaining, bool expired, bool not_yet_valid,
                                          const TLSConnectionState& state);

// Certificate times as RFC 3339 UTC text to whole seconds ("...Z").
std::string CertificateTimeText(int64_t unix_seconds);

// "TLS 1.2", "TLS 1.3", "TLS 1.1", "TLS 1.0", "SSLv3", else "0x%04X".
std::string TLSVersionName(uint16_t version);

}  // namespace ostrel::checkers
