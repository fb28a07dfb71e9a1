#include "server/internal/secret/string.h"

#include <openssl/crypto.h>

namespace ostrel::secret {

// Wipes the bytes so that a freed secret does not linger in the heap.
String::~String() {
  if (!value_.empty()) OPENSSL_cleanse(value_.data(), value_.size());
}

}  // namespace ostrel::secret
