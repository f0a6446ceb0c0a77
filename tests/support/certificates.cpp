#include "support/certificates.h"

#include <chrono>

#include "support/process.h"

namespace sdtest {

using namespace std::chrono_literals;

Certificates::Certificates() : dir_("sdtest-tls") {
  dir_.write("san.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  const std::string script = R"(set -e
key() { openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $1.key -out $1.csr -subj /CN=$2 2>/dev/null; }
ca() { openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $1.key -out $1.pem -days 2 -subj /CN=$1 2>/dev/null; }
sign() { openssl x509 -req -in $1.csr -CA $2.pem -CAkey $2.key -CAcreateserial -out $1.pem -days $3 $4 2>/dev/null; }
ca ca1; ca ca2
key server localhost; sign server ca1 2 "-extfile san.ext"
key expired localhost; sign expired ca1 -1 "-extfile san.ext"
key client sd-client; sign client ca1 2
key stranger sd-stranger; sign stranger ca2 2
chmod a+r *.key
)";
  ProcessOptions o;
  o.exe = "/bin/sh";
  o.args = {"-c", script};
  o.workDir = dir_.path();
  Process p(o);
  ok_ = p.waitExit(60s) == 0;
  if (!ok_) error_ = p.transcript();
}

void Certificates::copyTo(const std::filesystem::path& dir) const {
  std::filesystem::create_directories(dir);
  for (const auto& f : std::filesystem::directory_iterator(dir_.path())) {
    const std::string ext = f.path().extension().string();
    if (ext == ".pem" || ext == ".key")
      std::filesystem::copy_file(f.path(), dir / f.path().filename());
  }
}

}  // namespace sdtest
