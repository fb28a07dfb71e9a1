/*
 * Builds X.509 certificates and their keys in memory for tests, from a spec that can ask for
 * unusual serials, dates, keys and signatures. MakeCert generates the key, fills in the
 * certificate, adds extensions and signs last, with the issuer's key or, without an issuer, its
 * own. An OpenSSL step checked by Require aborts the process on failure, so callers get no error
 * to handle.
 */
#include "server/internal/checkers/testing/web_test_certs.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

namespace ostrel::checkers::testing {

namespace {

void Require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "test certificate: %s failed\n", what);
  std::abort();
}

std::shared_ptr<EVP_PKEY> NewKey(KeyKind kind) {
  EVP_PKEY* key = nullptr;
  switch (kind) {
    case KeyKind::kEcdsaP256: key = EVP_EC_gen("P-256"); break;
    case KeyKind::kRsa2048: key = EVP_RSA_gen(2048); break;
    case KeyKind::kRsa1024: key = EVP_RSA_gen(1024); break;
    case KeyKind::kEd25519: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
  }
  Require(key != nullptr, "key generation");
  // The shared_ptr carries the OpenSSL free function, so copies of a TestCert share one key.
  return {key, &EVP_PKEY_free};
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  // ctx starts uninitialized; this clears its configuration database, so extension values must be
  // complete in themselves.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Require(ext != nullptr, "extension");
  // The certificate takes a copy, appended at the end by -1, so the local extension is still ours
  // to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::string Pem(auto write) {
  BIO* bio = BIO_new(BIO_s_mem());
  Require(write(bio) == 1, "PEM writing");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO and have no terminator, so they are copied by length before it is
  // freed.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

std::string TestCert::CertPem() const {
  return Pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
}

std::string TestCert::KeyPem() const {
  return Pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
}

TestCert MakeCert(const CertSpec& spec, const TestCert* issuer) {
  TestCert out;
  out.key = NewKey(spec.key);
  out.cert.reset(X509_new(), &X509_free);
  X509* x = out.cert.get();
  // Versions count from zero: 2 means v3, which extensions require.
  X509_set_version(x, 2);

  BIGNUM* bn = nullptr;
  // The sign is handled apart from the digits: "-1A" is parsed as 1A, 26, and then made -26.
  const bool negative = spec.serial_hex.starts_with('-');
  Require(BN_hex2bn(&bn, spec.serial_hex.c_str() + (negative ? 1 : 0)) > 0, "serial");
  BN_set_negative(bn, negative ? 1 : 0);
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
  X509_set_serialNumber(x, serial);
  ASN1_INTEGER_free(serial);
  BN_free(bn);

  // The count is used as seconds from now, so -3600 starts validity an hour ago.
  X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(spec.not_before.count()));
  if (spec.not_after_text)
    Require(ASN1_TIME_set_string(X509_getm_notAfter(x), spec.not_after_text->c_str()) == 1, "not-after text");
  else
    X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(spec.not_after.count()));

  // This points into the certificate, so the entries change it in place. They must be complete
  // before the issuer name is copied, as a self-signed certificate takes its own subject.
  X509_NAME* name = X509_get_subject_name(x);
  auto add = [&](const char* field, const std::string& v) {
    if (!v.empty())
      X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.c_str()), -1, -1,
                                 0);
  };
  add("C", "DE");
  add("O", spec.organization);
  add("CN", spec.common_name);
  X509_set_pubkey(x, out.key.get());
  X509* signer_cert = issuer != nullptr ? issuer->cert.get() : x;
  EVP_PKEY* signer_key = issuer != nullptr ? issuer->key.get() : out.key.get();
  X509_set_issuer_name(x, X509_get_subject_name(signer_cert));

  if (spec.ca) {
    AddExtension(x, signer_cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(x, signer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(x, signer_cert, NID_basic_constraints, "CA:FALSE");
  }
  std::string san;
  for (const auto& d : spec.dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : spec.ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) AddExtension(x, signer_cert, NID_subject_alt_name, san);

  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // Ed25519 takes no separate digest and refuses one, so spec.digest is ignored then. The signer's
  // key decides this, not the new certificate's.
  const bool ed = EVP_PKEY_get_base_id(signer_key) == EVP_PKEY_ED25519;
  Require(
      EVP_DigestSignInit_ex(md, &pctx, ed ? nullptr : spec.digest.c_str(), nullptr, nullptr, signer_key, nullptr) == 1,
      "sign init");
  // Must come between init and signing, and needs an RSA signer: another key type fails here and
  // aborts. pctx belongs to md and is freed with it.
  if (spec.pss) {
    Require(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1, "PSS padding");
    Require(EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1, "PSS salt");
  }
  // Covers all the fields set above, so a later change would break the signature. Success is the
  // signature's length, not 1.
  Require(X509_sign_ctx(x, md) > 0, "signing");
  EVP_MD_CTX_free(md);
  return out;
}

}  // namespace ostrel::checkers::testing
