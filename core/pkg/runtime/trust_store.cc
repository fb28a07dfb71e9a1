#include "core/pkg/runtime/trust_store.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "core/pkg/runtime/text.h"

namespace ostrel {

void TrustStoreFree::operator()(X509_STORE* store) const { X509_STORE_free(store); }

namespace {

// What tells a changed file from the one loaded.
struct FileStamp {
  ino_t inode = 0;
  off_t size = -1;
  timespec mtime{};
  bool operator==(const FileStamp& o) const {
    return inode == o.inode && size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

FileStamp StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_size, st.st_mtim};
}

struct Cached {
  FileStamp stamp;
  TrustStorePtr store;
};

// The file a key's store is read from: ca_file, else $SSL_CERT_FILE, else
// OpenSSL's default bundle.
std::string BundleFile(const std::string& ca_file) {
  if (!ca_file.empty()) return ca_file;
  if (const char* env = std::getenv(X509_get_default_cert_file_env()); env && *env) return env;
  return X509_get_default_cert_file();
}

Result<TrustStorePtr> Load(const std::string& ca_file, const std::string& bundle) {
  TrustStorePtr store(X509_STORE_new());
  bool ok = store != nullptr;
  if (ok && ca_file.empty()) {
    ok = X509_STORE_set_default_paths(store.get()) == 1;
  } else if (ok) {
    // Like curl's own set-up: the given bundle and the system folder.
    ok = X509_STORE_load_file(store.get(), ca_file.c_str()) == 1 &&
         X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir()) != nullptr;
    if (ok) X509_STORE_load_path(store.get(), X509_get_default_cert_dir());
  }
  ERR_clear_error();  // a missing default folder is no failure
  if (!ok) return Error::New("cannot load trusted certificates from " + Quote(bundle));
  // The flags curl sets on a store it fills, set here once: it sets them on
  // ours too, and the store is shared between threads.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

}  // namespace

Result<TrustStorePtr> SharedTrustStore(std::string_view ca_file) {
  static std::mutex mu;
  static auto* cache = new std::map<std::string, Cached>;  // guarded by mu; never freed, used until exit
  const std::string file(ca_file);
  const std::string bundle = BundleFile(file);
  const std::string key = (file.empty() ? "default:" : "file:") + bundle;
  const FileStamp stamp = StampOf(bundle);

  std::lock_guard lock(mu);
  Cached& c = (*cache)[key];
  if (!c.store || !(c.stamp == stamp)) {
    auto loaded = Load(file, bundle);
    if (!loaded.ok()) {
      cache->erase(key);
      return loaded.error();
    }
    c = Cached{stamp, std::move(*loaded)};
  }
  X509_STORE_up_ref(c.store.get());
  return TrustStorePtr(c.store.get());
}

}  // namespace ostrel
