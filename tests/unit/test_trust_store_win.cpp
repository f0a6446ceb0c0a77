// The system's trust on Windows: every certificate of the ROOT store, as
// the certificate API lists it, ends up in OpenSSL's store.

#include <winsock2.h>
// After winsock2.h, which must come first.
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <set>
#include <string>

#include "sdk/os/trust_store.h"

namespace {

struct CloseStore {
  void operator()(void* s) const { ::CertCloseStore(static_cast<HCERTSTORE>(s), 0); }
};
struct FreeStore {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

// The DER form of each certificate of the ROOT store that OpenSSL parses.
std::set<std::string> rootCertificates() {
  std::set<std::string> out;
  std::unique_ptr<void, CloseStore> root(::CertOpenSystemStoreW(0, L"ROOT"));
  if (!root) return out;
  PCCERT_CONTEXT c = nullptr;
  while ((c = ::CertEnumCertificatesInStore(root.get(), c)) != nullptr) {
    const unsigned char* der = c->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    if (x == nullptr) continue;
    X509_free(x);
    out.emplace(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
  }
  return out;
}

std::set<std::string> storeCertificates(X509_STORE* store) {
  std::set<std::string> out;
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
    X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i));
    if (x == nullptr) continue;
    unsigned char* der = nullptr;
    const int n = i2d_X509(x, &der);
    if (n <= 0) continue;
    out.emplace(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
  }
  return out;
}

TEST(TrustStore, EveryCertificateOfTheRootStoreIsTrusted) {
  const std::set<std::string> roots = rootCertificates();
  if (roots.empty()) GTEST_SKIP() << "the ROOT store of this system holds no certificate";
  std::unique_ptr<X509_STORE, FreeStore> store(X509_STORE_new());
  ASSERT_TRUE(store);
  EXPECT_EQ(sdk::os::addSystemTrust(store.get()), "");
  EXPECT_EQ(storeCertificates(store.get()), roots);
}

}  // namespace
