/*
 * Turns a base32 secret and a time into six-digit codes and checks a typed code against them.
 * Base32Decode gives the raw key, TotpStep numbers the 30-second interval, and TotpCode computes
 * the code from both. MatchTotp returns the step it accepted; passing that back as last_step next
 * time keeps a code from being accepted twice.
 */
#include "server/internal/auth/totp.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "server/internal/auth/crypto.h"

namespace ostrel::auth {

Result<std::string> Base32Decode(std::string_view text) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  bool padding = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a';
    } else if (c >= '2' && c <= '7') {
      v = c - '2' + 26;
    } else {
      return Error::New("invalid base32 secret");
    }
    if (padding) return Error::New("invalid base32 secret");  // data after padding
    // Each letter adds 5 bits, and each full 8 leave as a byte. "MZ" is 12 and 25: 12 * 32 + 25 =
    // 409 in 10 bits, and 409 >> 2 = 102, the letter f, with 2 bits kept. Bits left at the end are
    // dropped.
    buffer = (buffer << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  if (out.empty()) return Error::New("invalid base32 secret");
  return out;
}

// Second -1 gives -((1 + 29) / 30) = -1, where plain division would give 0.
int64_t TotpStep(const Time& t) {
  int64_t s = t.Unix();
  // Floor division, so instants before 1970 fall in the right step.
  return s >= 0 ? s / kTotpStepSeconds : -((-s + kTotpStepSeconds - 1) / kTotpStepSeconds);
}

std::string TotpCode(std::string_view key, int64_t step) {
  unsigned char counter[8];
  auto c = static_cast<uint64_t>(step);
  for (int i = 7; i >= 0; --i) {
    counter[i] = static_cast<unsigned char>(c & 0xff);
    c >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), counter, sizeof counter, mac, &len);
  // Dynamic truncation (RFC 4226 section 5.3).
  int offset = mac[len - 1] & 0x0f;
  // offset is at most 15, so offset + 3 stays inside the 20-byte SHA-1 result. The 0x7f mask
  // limits the value to 31 bits.
  uint32_t bin = (static_cast<uint32_t>(mac[offset] & 0x7f) << 24) | (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                 (static_cast<uint32_t>(mac[offset + 2]) << 8) | static_cast<uint32_t>(mac[offset + 3]);
  return fmt::format("{:06}", bin % 1000000);
}

std::optional<int64_t> MatchTotp(std::string_view key, std::string_view code, const Time& now, int64_t last_step) {
  if (code.size() != static_cast<size_t>(kTotpDigits)) return std::nullopt;
  for (char ch : code) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  int64_t current = TotpStep(now);
  std::optional<int64_t> found;
  // The loop runs on after a match, so its length does not depend on which step matched.
  for (int64_t step = current - 1; step <= current + 1; ++step) {
    bool equal = ConstantTimeEqual(TotpCode(key, step), code);
    if (equal && step > last_step && !found) found = step;
  }
  return found;
}

}  // namespace ostrel::auth
