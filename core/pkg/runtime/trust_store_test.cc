#include "core/pkg/runtime/trust_store.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/pkg/runtime/testing/temp_dir.h"

namespace ostrel {
namespace {

// A self-signed certificate written to path.
void WriteCert(const std::string& path, const char* name) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name),
                             -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_sign(x, key, EVP_sha256());
  FILE* f = std::fopen(path.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(key);
}

size_t Certificates(X509_STORE* store) {
  size_t n = 0;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
    n += X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509;
  return n;
}

// A bundle is parsed once and shared; a changed file is read again; a file
// that cannot be read is an error.
TEST(SharedTrustStoreTest, LoadsOncePerFileAndAgainWhenItChanges) {
  const testing::TempDir dir("trust");
  const std::string file = dir.File("ca.pem");
  WriteCert(file, "first");

  auto a = SharedTrustStore(file);
  auto b = SharedTrustStore(file);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(Certificates(a->get()), 1u);

  ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  auto by_env = SharedTrustStore();
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(by_env.ok());
  EXPECT_EQ(Certificates(by_env->get()), 1u);  // the system folder is looked up lazily

  WriteCert(file + ".new", "second");
  std::filesystem::rename(file + ".new", file);
  auto c = SharedTrustStore(file);
  ASSERT_TRUE(c.ok());
  EXPECT_NE(c->get(), a->get());  // a still holds the old store, safely

  auto missing = SharedTrustStore(dir.File("missing.pem"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Text().find("cannot load trusted certificates from"), std::string::npos);
}

}  // namespace
}  // namespace ostrel
