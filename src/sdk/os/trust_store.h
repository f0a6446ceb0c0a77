#pragma once

#include <string>

// OpenSSL's certificate store, named without its headers.
struct x509_store_st;

namespace sdk::os {

// Adds the certificates the system trusts to `store`, for a TLS client
// given no CA file of its own: on Linux OpenSSL's default locations
// (looked up as needed, SSL_CERT_FILE and SSL_CERT_DIR honoured); on
// Windows every certificate of the ROOT system store, read now, since
// OpenSSL knows no store of that system. A certificate OpenSSL cannot
// parse is left out. Returns what failed, or an empty text.
std::string addSystemTrust(x509_store_st* store);

// Whether the system's trust store lies outside OpenSSL's default paths (it
// does on Windows), so that a library given no CA file must be told to
// read it (curl: CURLSSLOPT_NATIVE_CA).
bool systemTrustIsNative();

}  // namespace sdk::os
