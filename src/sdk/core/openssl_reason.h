#pragma once

#include <openssl/err.h>

#include <string>

namespace sdk {

// The reason of OpenSSL's oldest queued error, or "unknown failure" when
// none is queued. The queue is emptied, so that a later failure is not
// reported with an old reason. Header-only: only the TLS code, which links
// OpenSSL anyway, includes it.
inline std::string openSslReason() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown failure";
  const char* r = ERR_reason_error_string(e);
  return r != nullptr ? r : "error " + std::to_string(e);
}

}  // namespace sdk
