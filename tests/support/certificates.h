#pragma once

#include <filesystem>
#include <string>

#include "support/env.h"

// Certificates made with openssl for the TLS tests, in a temporary folder:
// two CAs (ca1, ca2); server certificates for 127.0.0.1 and localhost from
// ca1, one good ("server") and one expired a day ago ("expired"); client
// certificates "client" (from ca1) and "stranger" (from ca2). Each name has
// its <name>.pem and <name>.key.
namespace sdtest {

class Certificates {
 public:
  Certificates();
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }
  // The certificates and keys, copied into `dir` (a driver run from its own
  // folder reads them relative to it).
  void copyTo(const std::filesystem::path& dir) const;

 private:
  TempDir dir_;
  bool ok_ = false;
  std::string error_;
};

}  // namespace sdtest
