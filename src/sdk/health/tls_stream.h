#pragma once

#include <memory>
#include <string>

#include "sdk/core/error.h"
#include "sdk/os/socket.h"

// TLS on the service port: the server's certificate and key, and one
// connection's TLS over a socket that does not block. Every call returns at
// once; what it waits for (readable or writable) goes back to the
// listener's poll. A build without OpenSSL refuses it with a clear error.
namespace sdk::health {

class TlsConn {
 public:
  // What a call did: n > 0 bytes moved; n == 0 the peer closed (reads
  // only); n < 0 and `waitFor` set: nothing yet, again once the socket
  // shows those events; n < 0 otherwise: failed.
  struct Io {
    long n = 0;
    short waitFor = 0;
  };

  virtual ~TlsConn() = default;
  // The server's side of the handshake: n > 0 once done.
  virtual Io handshake() = 0;
  virtual Io read(char* buf, std::size_t size) = 0;
  virtual Io write(const char* data, std::size_t size) = 0;
  // Decrypted bytes wait inside TLS, which the socket's readiness does not
  // show.
  virtual bool buffered() const = 0;
  // Sends the close_notify, as far as the socket takes it now.
  virtual void closeNotify() = 0;
};

class TlsServer {
 public:
  virtual ~TlsServer() = default;
  // TLS over `fd`, which the caller keeps owning and closes after the
  // connection is destroyed. Nullptr when out of memory.
  virtual std::unique_ptr<TlsConn> wrap(os::Socket fd) = 0;

  // The certificate chain and its key (PEM files; paths relative to the
  // working directory or absolute). The error names the file that failed
  // and why.
  static Result<std::unique_ptr<TlsServer>> create(const std::string& certFile,
                                                   const std::string& keyFile);
};

}  // namespace sdk::health
