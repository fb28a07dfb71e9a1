#include "server/internal/auth/wipe.h"

#include <openssl/crypto.h>

namespace ostrel::auth {

void Wipe(std::string& s) {
  // The whole buffer: a string that once held a longer text keeps its tail.
  s.resize(s.capacity());
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace ostrel::auth
