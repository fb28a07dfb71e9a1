// The few cryptographic helpers authentication needs, over OpenSSL.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/pkg/runtime/error.h"

namespace ostrel::auth {

// n bytes from the cryptographic random source.
Result<std::string> RandomBytes(size_t n);

// 32-byte digests.
std::string Sha256(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);

// Equal lengths and equal bytes, examining every byte.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Standard base64 alphabet without "=" padding, as password hashes carry it.
std::string Base64RawStdEncode(std::string_view bytes);
Result<std::string> Base64RawStdDecode(std::string_view text);

}  // namespace ostrel::auth
