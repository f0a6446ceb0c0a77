#include <winsock2.h>
// After winsock2.h, which must come first.
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include <memory>

#include "sdk/os/error_text.h"
#include "sdk/os/trust_store.h"

namespace sdk::os {
namespace {

struct CloseStore {
  void operator()(void* s) const { ::CertCloseStore(static_cast<HCERTSTORE>(s), 0); }
};
struct FreeX509 {
  void operator()(X509* x) const { X509_free(x); }
};

}  // namespace

std::string addSystemTrust(x509_store_st* store) {
  std::unique_ptr<void, CloseStore> root(::CertOpenSystemStoreW(0, L"ROOT"));
  if (!root) return "the ROOT store: " + errorText(static_cast<int>(::GetLastError()));
  // The enumeration frees the context it is given; it ends on nullptr, so
  // no context is left to free.
  PCCERT_CONTEXT c = nullptr;
  while ((c = ::CertEnumCertificatesInStore(root.get(), c)) != nullptr) {
    const unsigned char* der = c->pbCertEncoded;
    std::unique_ptr<X509, FreeX509> x(d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded)));
    // A duplicate is refused harmlessly; the store holds its own reference.
    if (x) X509_STORE_add_cert(store, x.get());
  }
  // What the parser and the duplicates left must not be read as the reason
  // of a later failure.
  ERR_clear_error();
  return {};
}

bool systemTrustIsNative() {
  return true;
}

}  // namespace sdk::os
