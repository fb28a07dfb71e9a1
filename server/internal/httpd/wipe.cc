/*
 * Delegates to OPENSSL_cleanse, whose writes the optimizer does not drop.
 */
#include "server/internal/httpd/wipe.h"

#include <openssl/crypto.h>

namespace ostrel::httpd {

void Cleanse(void* p, size_t n) { OPENSSL_cleanse(p, n); }

}  // namespace ostrel::httpd
