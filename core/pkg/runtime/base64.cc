/*
 * Converts bytes to base64 text and back for two alphabets. Encode and Decode hold the logic, and
 * the public functions at the end only pick an alphabet and a padding flag for them. Decode
 * settles length and padding before it looks up characters, so a length error is reported even
 * when an illegal character comes earlier.
 */
#include "core/pkg/runtime/base64.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace ostrel {

namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view in, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 0) return out;
  // One or two bytes are left and fill the 24-bit group from the top. "f" (0x66) gives 0x660000,
  // so the digits are 25 and 32, "Zg".
  uint32_t v = uint8_t(in[i]) << 16;
  if (rest == 2) v |= uint8_t(in[i + 1]) << 8;
  out += alphabet[v >> 18];
  out += alphabet[(v >> 12) & 63];
  if (rest == 2) out += alphabet[(v >> 6) & 63];
  if (pad) out.append(rest == 1 ? "==" : "=");
  return out;
}

Error Illegal(size_t at) { return Error::New(fmt::format("illegal base64 data at input byte {}", at)); }

Result<std::string> Decode(std::string_view in, std::string_view alphabet, bool pad) {
  std::array<int8_t, 256> rev;
  rev.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) rev[uint8_t(alphabet[i])] = int8_t(i);

  size_t body = in.size();
  if (pad) {
    if (in.size() % 4 != 0) return Illegal(in.size() - in.size() % 4);
    if (body > 0 && in[body - 1] == '=') --body;
    // Only a text that just lost one "=" has a remainder of 3 here, so at most two go: "Zg=="
    // shrinks from 4 to 2. "Z===" also ends at 2, and its remaining "=" then fails the lookup at
    // byte 1.
    if (body > 0 && in[body - 1] == '=' && body % 4 == 3) --body;
  }
  // A lone last digit carries 6 bits, too few for a byte.
  if (body % 4 == 1) return Illegal(body - 1);

  std::string out;
  out.reserve(body / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body; ++i) {
    int8_t d = rev[uint8_t(in[i])];
    if (d < 0) return Illegal(i);
    // Old bits are never cleared; they shift out of the top, and only the low `bits` bits still
    // count.
    acc = (acc << 6) | uint32_t(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, so that every text has one decoding only.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Illegal(body - 1);
  return out;
}

}  // namespace

std::string Base64StdEncode(std::string_view bytes) { return Encode(bytes, kStd, true); }
Result<std::string> Base64StdDecode(std::string_view text) { return Decode(text, kStd, true); }
std::string Base64RawUrlEncode(std::string_view bytes) { return Encode(bytes, kUrl, false); }
Result<std::string> Base64RawUrlDecode(std::string_view text) { return Decode(text, kUrl, false); }

}  // namespace ostrel
