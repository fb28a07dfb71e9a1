// The trusted certificate authorities of outbound TLS, loaded once per CA
// file and shared by every connection of the process.
//
// Parsing a CA bundle costs far more than a handshake, so no client loads one
// per connection: each asks for the shared store and takes a reference. A
// store is reloaded only when its file changes on disk (size, time or inode).
// A chain may end at any trusted certificate, an intermediate too (as curl's
// own stores allow). Thread-safe; OpenSSL verifies against one store from
// many threads at once.
#pragma once

#include <memory>
#include <string_view>

#include "core/pkg/runtime/error.h"

using X509_STORE = struct x509_store_st;

namespace ostrel {

struct TrustStoreFree {
  void operator()(X509_STORE* store) const;
};
// One reference to a shared store; the store lives while any holder does.
using TrustStorePtr = std::unique_ptr<X509_STORE, TrustStoreFree>;

// The store of ca_file (a PEM bundle) plus the system's certificate folder;
// with ca_file empty, the system's defaults ($SSL_CERT_FILE and $SSL_CERT_DIR
// when set). Errors: "cannot load trusted certificates from <file>".
Result<TrustStorePtr> SharedTrustStore(std::string_view ca_file = {});

}  // namespace ostrel
