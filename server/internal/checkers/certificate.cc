/*
 * Turns an OpenSSL certificate and the negotiated connection state into the JSON facts a probe
 * reports. JudgeValidity comes first: the caller hands its day count and flags to
 * ExtractPeerCertificateDetails, which reads the rest through the helpers in the unnamed
 * namespace. Those keep no state and answer a failed read with an empty text, "0" or 0, so one
 * unreadable field does not cost the others. What a get0 call returns still belongs to the
 * certificate; decoded copies are freed by the helper that made them.
 */
#include "server/internal/checkers/certificate.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cmath>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "core/pkg/runtime/text.h"

namespace ostrel::checkers {

namespace {

// RFC 2253 order and escaping, but UTF-8 kept as it is rather than escaped
// byte by byte, so names in other scripts stay readable.
constexpr unsigned long kNameFlags = XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB;

std::string Utf8(const ASN1_STRING* s) {
  unsigned char* out = nullptr;
  // OpenSSL allocates out, so it is freed below once copied; a negative length means the
  // conversion failed and there is nothing to free.
  const int n = ASN1_STRING_to_UTF8(&out, s);
  if (n < 0) return "";
  std::string text(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return text;
}

// The last common name: with several, the most specific one wins.
std::string CommonName(const X509_NAME* name) {
  if (name == nullptr) return "";
  int last = -1;
  // The search resumes after the index it is given, hence -1 to start at the first entry. With
  // common names at 0 and 2, last ends as 2.
  for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, NID_commonName, i))
    last = i;
  if (last < 0) return "";
  return Utf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last)));
}

std::string NameText(const X509_NAME* name) {
  if (name == nullptr) return "";
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, kNameFlags) < 0) return "";
  char* data = nullptr;
  // data points into the BIO's own buffer and has no terminator, so it is copied by length before
  // bio is released.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// Takes the raw address bytes, 4 for IPv4 or 16 for IPv6. Any other length gives an empty text,
// which SubjectAltNames leaves out of its list.
std::string IpText(const ASN1_OCTET_STRING* s) {
  const unsigned char* b = ASN1_STRING_get0_data(s);
  const int len = ASN1_STRING_length(s);
  char buf[INET6_ADDRSTRLEN] = {};
  if (len == 4) return inet_ntop(AF_INET, b, buf, sizeof buf) ? buf : "";
  if (len != 16) return "";
  // An IPv4-mapped address reads as the IPv4 address it maps.
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped, kMapped + 12, b)) return inet_ntop(AF_INET, b + 12, buf, sizeof buf) ? buf : "";
  return inet_ntop(AF_INET6, b, buf, sizeof buf) ? buf : "";
}

struct AltNames {
  std::vector<std::string> dns;
  std::vector<std::string> ips;
};

AltNames SubjectAltNames(X509* cert) {
  AltNames out;
  // Returns a decoded copy that this function must free; null when the extension is absent or
  // cannot be decoded, which leaves both lists empty.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) {
      const ASN1_IA5STRING* s = g->d.dNSName;
      out.dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                           static_cast<size_t>(ASN1_STRING_length(s)));
    } else if (g->type == GEN_IPADD) {
      if (std::string ip = IpText(g->d.iPAddress); !ip.empty()) out.ips.push_back(std::move(ip));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// An empty list is reported as null, not as [], so the key is present either way.
json::Value TextsOrNull(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  return json::Value(v);
}

// Lower-case hexadecimal without leading zeros, "-" first when negative.
std::string SerialText(X509* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  if (bn == nullptr) return "";
  char* hex = BN_bn2hex(bn);
  BN_free(bn);
  if (hex == nullptr) return "";
  std::string_view h(hex);
  std::string sign;
  // The sign goes first, because the zeros to drop stand behind it. OpenSSL writes whole bytes:
  // "0ABC" becomes "abc", while a lone "0" stays since the loop keeps one digit.
  if (h.starts_with("-")) {
    sign = "-";
    h.remove_prefix(1);
  }
  while (h.size() > 1 && h.front() == '0') h.remove_prefix(1);
  std::string out = sign + ToLower(h);
  // h is a view into hex, so out has to be built before this.
  OPENSSL_free(hex);
  return out;
}

// SHA-256 over the encoded certificate as upper-case pairs joined by colons: 32 bytes make 95
// characters.
std::string Fingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len) != 1) return "";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    if (i > 0) out += ':';
    out += fmt::format("{:02X}", md[i]);
  }
  return out;
}

std::string CipherSuiteText(const TLSConnectionState& s) {
  // "(NONE)" is OpenSSL's name for a missing cipher, so it falls back to the number like an empty
  // name does, for example "0xC02B".
  if (!s.cipher_name.empty() && s.cipher_name != "(NONE)") return s.cipher_name;
  return fmt::format("0x{:04X}", s.cipher_id);
}

// Names for the algorithms the client knows; "0" for any other, the number
// an unrecognised algorithm carries.
std::string SignatureAlgorithm(X509* cert) {
  int md = NID_undef;
  int pk = NID_undef;
  if (X509_get_signature_info(cert, &md, &pk, nullptr, nullptr) != 1) return "0";
  // Empty for a digest outside this list and for Ed25519, which has no separate digest; the
  // Ed25519 case below therefore must not ask for one.
  auto hash = [&]() -> std::optional<std::string_view> {
    switch (md) {
      case NID_md5: return "MD5";
      case NID_sha1: return "SHA1";
      case NID_sha256: return "SHA256";
      case NID_sha384: return "SHA384";
      case NID_sha512: return "SHA512";
      default: return std::nullopt;
    }
  }();
  switch (pk) {
    case NID_rsaEncryption:
      if (hash) return fmt::format("{}-RSA", *hash);
      break;
    case NID_rsassaPss:
      if (hash && md != NID_md5 && md != NID_sha1) return fmt::format("{}-RSAPSS", *hash);
      break;
    case NID_dsa:
      if (md == NID_sha1 || md == NID_sha256) return fmt::format("DSA-{}", *hash);
      break;
    case NID_X9_62_id_ecPublicKey:
      if (hash && md != NID_md5) return fmt::format("ECDSA-{}", *hash);
      break;
    case NID_ED25519: return "Ed25519";
    default: break;
  }
  return "0";
}

// Describes the certificate's own key, whereas SignatureAlgorithm depends on the signer's: an EC
// certificate signed by an RSA authority gives "ECDSA" here and "SHA256-RSA" there.
std::string PublicKeyAlgorithm(X509* cert) {
  const EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key == nullptr) return "0";
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:  // still an RSA key, only restricted to PSS signatures
      return "RSA";
    case EVP_PKEY_DSA: return "DSA";
    case EVP_PKEY_EC: return "ECDSA";
    case EVP_PKEY_ED25519: return "Ed25519";
    default: return "0";
  }
}

int64_t UnixSeconds(const ASN1_TIME* t) {
  std::tm tm{};
  // The null test matters: ASN1_TIME_to_tm would convert the current time for a null pointer.
  // timegm reads the fields as UTC, where mktime would apply the local zone.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace

CertificateValidity JudgeValidity(X509* cert, Time now) {
  CertificateValidity v;
  v.not_before = UnixSeconds(X509_get0_notBefore(cert));
  v.not_after = UnixSeconds(X509_get0_notAfter(cert));
  const bool past_second = now.Nanos() > 0;
  // not_after is still valid at its exact second; one nanosecond later the certificate is expired.
  v.expired = now.Unix() > v.not_after || (now.Unix() == v.not_after && past_second);
  v.not_yet_valid = now.Unix() < v.not_before;
  if (!v.expired) {
    // The whole seconds are subtracted as integers before the fraction is taken off, so far dates
    // never pass through a nanosecond count. With 48 hours and 1 second left, 172801 / 86400 is
    // just over 2 and rounds up to 3.
    const double seconds = static_cast<double>(v.not_after - now.Unix()) - static_cast<double>(now.Nanos()) / 1e9;
    const double days = std::ceil(seconds / 3600 / 24);
    // Exactly at not_after the ceiling is 0; it is raised to 1 because 0 is kept for expired
    // certificates.
    v.days_remaining = days < 1 ? 1 : static_cast<int64_t>(days);
  }
  return v;
}

std::string CertificateTimeText(int64_t unix_seconds) { return Time::FromUnix(unix_seconds).Rfc3339(); }

std::string TLSVersionName(uint16_t version) {
  switch (version) {
    case 0x0304: return "TLS 1.3";
    case 0x0303: return "TLS 1.2";
    case 0x0302: return "TLS 1.1";
    case 0x0301: return "TLS 1.0";
    case 0x0300: return "SSLv3";
    default: return fmt::format("0x{:04X}", version);
  }
}

// The day count and both flags are written as passed in, so they should come from JudgeValidity on
// this same certificate; the two dates are read from it again.
json::Value ExtractPeerCertificateDetails(X509* cert, int64_t days_remaining, bool expired, bool not_yet_valid,
                                          const TLSConnectionState& state) {
  const AltNames alt = SubjectAltNames(cert);
  std::string subject = CommonName(X509_get_subject_name(cert));
  // Without a common name the first DNS name stands in, then the full name text. The issuer below
  // has no DNS step, because the alternative names belong to the subject.
  if (subject.empty()) subject = alt.dns.empty() ? NameText(X509_get_subject_name(cert)) : alt.dns.front();
  std::string issuer = CommonName(X509_get_issuer_name(cert));
  if (issuer.empty()) issuer = NameText(X509_get_issuer_name(cert));

  json::Value facts = json::Value::object();
  facts["subject"] = subject;
  facts["issuer"] = issuer;
  facts["valid_from"] = CertificateTimeText(UnixSeconds(X509_get0_notBefore(cert)));
  facts["expires_at"] = CertificateTimeText(UnixSeconds(X509_get0_notAfter(cert)));
  facts["days_remaining"] = days_remaining;
  facts["dns_names"] = TextsOrNull(alt.dns);
  facts["ip_addresses"] = TextsOrNull(alt.ips);
  facts["serial_number"] = SerialText(cert);
  facts["fingerprint_sha256"] = Fingerprint(cert);
  facts["tls_version"] = TLSVersionName(state.version);
  facts["cipher_suite"] = CipherSuiteText(state);
  facts["signature_algorithm"] = SignatureAlgorithm(cert);
  facts["public_key_algorithm"] = PublicKeyAlgorithm(cert);
  facts["is_expired"] = expired;
  facts["is_not_yet_valid"] = not_yet_valid;
  // Once, under "cert", where the client looks first: a copy at the top
  // level as well doubled every live message of a certificate with many
  // names.
  return json::Value{{"cert", std::move(facts)}};
}

}  // namespace ostrel::checkers
