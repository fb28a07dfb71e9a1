/*
 * Seals text into envelopes and opens them again with AES-256-GCM. Both directions derive a subkey
 * from a master key and the purpose, then authenticate the same table, column, row and key id
 * string, so a difference in any of these makes opening fail. Seal uses the primary key, while
 * Decrypt takes the key id from the envelope, which lets envelopes under older keys open as long
 * as those keys stay in the keyring. NewBox checks the keyring once, and the later calls rely on
 * that.
 */
#include "server/internal/secret/box.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <array>
#include <vector>

#include "core/pkg/runtime/base64.h"
#include "core/pkg/runtime/text.h"

namespace ostrel::secret {

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// Fixed HKDF label (17 bytes); sealing and opening must agree on it forever.
constexpr std::string_view kHkdfLabel = "ostrel/secretbox/";
static_assert(kHkdfLabel.size() == 17);

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The text of OpenSSL's last error, for the rare failures of setting up a
// cipher (never for an authentication failure, which has its own error).
Error OpenSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  // ERR_get_error takes only the oldest entry of the thread's queue; the rest is dropped so that
  // it isn't reported with a later, unrelated failure.
  ERR_clear_error();
  if (code == 0) return Error::New(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error::New(fmt::format("{}: {}", what, buf));
}

// Key material that is wiped when it goes out of scope.
struct Subkey {
  std::array<unsigned char, kKeySize> bytes{};
  ~Subkey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Fills out with 32 bytes of HKDF output and returns an empty Error on success. No salt is set, so
// the same master and purpose give the same subkey each time, which opening depends on. For the
// purpose "monitor" the info is "ostrel/secretbox/monitor", 17 + 7 = 24 bytes.
Error DeriveSubkey(std::string_view master, std::string_view purpose, Subkey& out) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return OpenSslError("fetching HKDF");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return OpenSslError("creating HKDF context");
  std::string info = std::string(kHkdfLabel) + std::string(purpose);
  char digest[] = "SHA256";
  // The parameters hold pointers, not copies, so digest and info must live until the derivation is
  // done. The length 0 makes OpenSSL measure the digest name itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(master.data()), master.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(ctx.get(), out.bytes.data(), out.bytes.size(), params) != 1) return OpenSslError("HKDF");
  return {};
}

// Splits at every "."; an envelope is exactly four parts.
std::vector<std::string_view> SplitDots(std::string_view s) {
  // Empty pieces count as parts: "a." gives "a" and "", and an empty input gives one empty part.
  // The views point into s and must not outlive it.
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

const Error& ErrInvalidFormat() {
  static const Error e = Error::New("invalid ciphertext format");
  return e;
}
const Error& ErrUnknownKey() {
  static const Error e = Error::New("unknown key id in keyring");
  return e;
}
const Error& ErrDecrypt() {
  static const Error e = Error::New("decryption and authentication failed");
  return e;
}

std::string AAD::Format() const { return fmt::format("{}:{}:{}:{}", table, column, row_id, key_id); }

// Shared by the copies of a Box; the master keys are wiped when the last copy goes.
struct Box::State {
  std::string primary_key_id;
  Keyring keys;
  ~State() {
    for (auto& [id, key] : keys) OPENSSL_cleanse(key.data(), key.size());
  }
};

Result<Box> NewBox(std::string primary_key_id, Keyring keys) {
  if (keys.empty()) return Error::New("keyring must contain at least one key");
  if (!keys.contains(primary_key_id))
    return Error::New(fmt::format("primary key {} not found in keyring", Quote(primary_key_id)));
  // Checks the other keys as well as the primary, since an envelope may name any of them.
  for (const auto& [id, key] : keys) {
    if (key.size() != kKeySize)
      return Error::New(fmt::format("master key {} has length {}; expected 32 bytes", Quote(id), key.size()));
  }
  auto state = std::make_shared<Box::State>();
  state->primary_key_id = std::move(primary_key_id);
  state->keys = std::move(keys);
  return Box(std::move(state));
}

const std::string& Box::primary_key_id() const { return state_->primary_key_id; }

Result<std::string> Box::Decrypt(std::string_view envelope, std::string_view purpose, std::string_view table,
                                 std::string_view column, std::string_view row_id) const {
  std::vector<std::string_view> parts = SplitDots(envelope);
  if (parts.size() != 4 || parts[0] != "v1") return ErrInvalidFormat();
  std::string_view key_id = parts[1];
  auto key = state_->keys.find(key_id);
  if (key == state_->keys.end())
    return Error::WithCauses(fmt::format("{}: {}", ErrUnknownKey().Text(), key_id), {ErrUnknownKey()});

  auto nonce = Base64RawUrlDecode(parts[2]);
  if (!nonce.ok()) return Error::Wrap("decoding nonce", nonce.error());
  if (nonce->size() != kNonceSize) {
    return Error::Wrap("decoding nonce",
                       Error::WithCauses(fmt::format("{}: nonce is {} bytes, want {}", ErrInvalidFormat().Text(),
                                                     nonce->size(), kNonceSize),
                                         {ErrInvalidFormat()}));
  }
  auto sealed = Base64RawUrlDecode(parts[3]);
  if (!sealed.ok()) return Error::Wrap("decoding ciphertext", sealed.error());
  // Guards the subtraction below, which would wrap around for fewer than 16 bytes. Exactly 16 is
  // valid: a tag alone, from an empty plaintext.
  if (sealed->size() < kTagSize) return ErrDecrypt();

  Subkey subkey;
  if (Error err = DeriveSubkey(key->second, purpose, subkey)) return Error::Wrap("deriving decryption key", err);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The cipher is chosen first without a key, because the nonce length has to be set before key
  // and nonce go in.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1)
    return Error::Wrap("creating cipher block", OpenSslError("AES-256"));
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, subkey.bytes.data(), Bytes(*nonce)) != 1)
    return Error::Wrap("creating gcm instance", OpenSslError("GCM"));

  std::string aad = AAD{std::string(table), std::string(column), std::string(row_id), std::string(key_id)}.Format();
  // The tag is the last 16 bytes: 20 decoded bytes are 4 of ciphertext and 16 of tag.
  std::string_view ct = std::string_view(*sealed).substr(0, sealed->size() - kTagSize);
  std::string tag = sealed->substr(sealed->size() - kTagSize);
  std::string plain(ct.size(), '\0');
  int n = 0;
  // A null output buffer feeds the associated data. The second update overwrites n with the length
  // of the plaintext, and the tag must be set before the final step compares it.
  bool ok = EVP_DecryptUpdate(ctx.get(), nullptr, &n, Bytes(aad), static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n, Bytes(ct),
                              static_cast<int>(ct.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1;
  int tail = 0;
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &tail) == 1;
  // A failed authentication can leave entries in the thread's error queue, which OpenSslError
  // would later report for something else.
  ERR_clear_error();
  if (!ok) {
    // By now plain may hold decrypted bytes that did not authenticate, so they are wiped and never
    // returned.
    OPENSSL_cleanse(plain.data(), plain.size());
    return ErrDecrypt();
  }
  return plain;
}

Result<std::string> Box::Seal(std::string_view plaintext, std::string_view purpose, std::string_view table,
                              std::string_view column, std::string_view row_id) const {
  const std::string& key_id = state_->primary_key_id;
  // Such an envelope could never be split apart again.
  if (key_id.find('.') != std::string::npos)
    return Error::New(fmt::format("key id {} must not contain \".\"", Quote(key_id)));
  Subkey subkey;
  // The lookup can't miss, because NewBox refuses a primary id that isn't in the keyring.
  if (Error err = DeriveSubkey(state_->keys.at(key_id), purpose, subkey))
    return Error::Wrap("deriving encryption key", err);
  std::array<unsigned char, kNonceSize> nonce;
  // The subkey is the same for each envelope of one purpose, and GCM loses its protection if a
  // nonce repeats under one key.
  if (RAND_bytes(nonce.data(), nonce.size()) != 1) return OpenSslError("drawing nonce");

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, subkey.bytes.data(), nonce.data()) != 1)
    return OpenSslError("creating gcm instance");
  std::string aad = AAD{std::string(table), std::string(column), std::string(row_id), key_id}.Format();
  // GCM ciphertext is as long as its plaintext, so 2 bytes of text make 18 here, with the tag
  // written at offset 2. The tag can be read only after the final step.
  std::string out(plaintext.size() + kTagSize, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int n = 0, tail = 0;
  if (EVP_EncryptUpdate(ctx.get(), nullptr, &n, Bytes(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), dst, &n, Bytes(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, dst + plaintext.size()) != 1)
    return OpenSslError("sealing");
  std::string_view nonce_view(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  // URL-safe base64 has no ".", and the key id was checked above, so this splits back into exactly
  // four parts.
  return fmt::format("v1.{}.{}.{}", key_id, Base64RawUrlEncode(nonce_view), Base64RawUrlEncode(out));
}

}  // namespace ostrel::secret
