/*
 * Wraps OpenSSL's random, digest and MAC calls in std::string byte buffers, and builds unpadded
 * base64 on the runtime's padded codec.
 */
#include "server/internal/auth/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "core/pkg/runtime/base64.h"

namespace ostrel::auth {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // Asking for zero bytes draws nothing and succeeds. For the rest, 1 is the sole success value;
  // any other result becomes an error, so a buffer that was not filled never reaches the caller.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return Error::New(std::string("crypto/rand: ") + buf);
  }
  return out;
}

std::string Sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), reinterpret_cast<unsigned char*>(out.data()), &len);
  out.resize(len);
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty views are equal without a call, as their data pointers may be null.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Base64RawStdEncode(std::string_view bytes) {
  std::string s = Base64StdEncode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

Result<std::string> Base64RawStdDecode(std::string_view text) {
  // A length of 4k+1 is impossible, since one leftover character carries 6 bits, less than a byte.
  // Other lengths are padded back to a multiple of four: "QUI" becomes "QUI=" and decodes to "AB".
  if (text.find('=') != std::string_view::npos || text.size() % 4 == 1) {
    return Error::New("illegal base64 data");
  }
  std::string padded(text);
  while (padded.size() % 4 != 0) padded.push_back('=');
  return Base64StdDecode(padded);
}

}  // namespace ostrel::auth
