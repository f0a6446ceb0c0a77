// The system's trust on Linux: OpenSSL's default locations, which
// SSL_CERT_FILE and SSL_CERT_DIR move, so that a test can name them.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <memory>
#include <string>

#include "sdk/os/trust_store.h"
#include "support/env.h"

namespace {

struct FreeKey {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct FreeX509 {
  void operator()(X509* x) const { X509_free(x); }
};
struct FreeStore {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct FreeCtx {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
using Cert = std::unique_ptr<X509, FreeX509>;

// A self-signed certificate valid for an hour.
Cert selfSigned(const char* cn) {
  std::unique_ptr<EVP_PKEY, FreeKey> key(EVP_EC_gen("P-256"));
  Cert x(X509_new());
  if (!key || !x) return {};
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  if (X509_sign(x.get(), key.get(), EVP_sha256()) == 0) return {};
  return x;
}

// X509_V_OK, or why `leaf` does not verify against `store`.
int verify(X509_STORE* store, X509* leaf) {
  std::unique_ptr<X509_STORE_CTX, FreeCtx> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, leaf, nullptr) != 1) return -1;
  X509_verify_cert(ctx.get());
  return X509_STORE_CTX_get_error(ctx.get());
}

TEST(TrustStore, TheSystemsCertificatesAndNoOthersAreTrusted) {
  Cert trusted = selfSigned("sd-trusted");
  Cert stranger = selfSigned("sd-stranger");
  ASSERT_TRUE(trusted && stranger);
  sdtest::TempDir dir("sdtest-trust");
  const std::string pem = (dir.path() / "trusted.pem").string();
  {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(pem.c_str(), "w"), &std::fclose);
    ASSERT_TRUE(f);
    ASSERT_EQ(PEM_write_X509(f.get(), trusted.get()), 1);
  }
  sdtest::ScopedEnv env;
  env.set("SSL_CERT_FILE", pem);
  env.set("SSL_CERT_DIR", dir.path().string());

  std::unique_ptr<X509_STORE, FreeStore> store(X509_STORE_new());
  ASSERT_TRUE(store);
  EXPECT_EQ(sdk::os::addSystemTrust(store.get()), "");
  EXPECT_EQ(verify(store.get(), trusted.get()), X509_V_OK);
  EXPECT_EQ(verify(store.get(), stranger.get()), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
}

}  // namespace
