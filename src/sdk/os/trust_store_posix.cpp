/*
 * Points a certificate store at OpenSSL's default locations, returning an empty text on success.
 */
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "sdk/os/trust_store.h"

namespace sdk::os {

std::string addSystemTrust(x509_store_st* store) {
  if (X509_STORE_set_default_paths(store) == 1) return {};
  const char* reason = ERR_reason_error_string(ERR_get_error());
  // Leftover entries would otherwise be read as a later failure's reason.
  ERR_clear_error();
  return reason != nullptr ? reason : "cannot use the default certificate locations";
}

bool systemTrustIsNative() {
  return false;
}

}  // namespace sdk::os
