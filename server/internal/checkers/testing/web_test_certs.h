// Certificates made on the spot for the HTTP and TLS probe tests: any
// validity window, serial, names, key type and signature algorithm.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::checkers::testing {

enum class KeyKind { kEcdsaP256, kRsa2048, kRsa1024, kEd25519 };

struct CertSpec {
  std::string common_name;  // empty: no CN attribute
  std::string organization = "Ostrel Test";
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  std::string serial_hex = "1001";  // "-" first for a negative serial
  // Relative to now, unless the absolute GeneralizedTime text is set.
  std::chrono::seconds not_before = -std::chrono::hours(1);
  std::chrono::seconds not_after = std::chrono::hours(24 * 30);
  std::optional<std::string> not_after_text;  // e.g. "99991231235959Z"
  KeyKind key = KeyKind::kEcdsaP256;
  std::string digest = "SHA256";  // of the issuer's signature; ignored for Ed25519
  bool pss = false;               // sign with RSA-PSS (the issuer's key must be RSA)
  bool ca = false;
};

struct TestCert {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
  std::string CertPem() const;
  std::string KeyPem() const;
};

// Signed by issuer, or by itself when issuer is null. Aborts the test
// binary on an OpenSSL failure: a fixture that cannot be built is a bug.
TestCert MakeCert(const CertSpec& spec, const TestCert* issuer = nullptr);

}  // namespace ostrel::checkers::testing
