#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "sdk/core/error.h"
#include "sdk/mqtt/mqtt_wire.h"

namespace sdk::mqtt {

struct TlsOptions {
  bool on = false;
  std::string caFile;    // PEM bundle; empty: the system's trust store
  std::string certFile;  // a client certificate (PEM), with keyFile
  std::string keyFile;
  std::string serverName;  // the name verified; empty: the broker host
};

// The bytes of one broker connection: the socket itself, or TLS over it.
// The server's chain and name are always verified when TLS is on; there is
// no switch to turn that off. Not thread-safe: the session calls it under
// its connection lock.
class Channel {
 public:
  // What a transfer did: n > 0 bytes moved; n == 0 the peer closed (reads
  // only); n < 0 and `waitFor` set: nothing moved yet, try again once the
  // socket shows those events; n < 0 otherwise: failed, `why` says why.
  struct Io {
    long n = 0;
    short waitFor = 0;
    std::string why;
  };

  Channel();
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  void attach(os::Socket s) { sock_.reset(s); }
  os::Socket socket() const { return sock_.get(); }
  bool secure() const { return tls_ != nullptr; }

  // The TLS handshake with `host` (the name to verify unless
  // o.serverName), done before `deadline`; the socket must not block.
  Error startTls(const TlsOptions& o, const std::string& host, Clock::time_point deadline);

  Io send(const char* data, std::size_t size);
  Io recv(char* buf, std::size_t size);
  // Decrypted bytes wait inside TLS, which the socket's readiness does not
  // show.
  bool buffered() const;
  void close();

 private:
  struct Tls;
  OwnedSocket sock_;
  std::unique_ptr<Tls> tls_;
};

// The bounded steps of setting up a connection (SOCKS5, the CONNECT and the
// CONNACK), on a channel whose socket does not block.
// All of `bytes` written before `deadline`, else the error `timeoutText`.
Error sendAllBy(Channel& c, std::string_view bytes, Clock::time_point deadline,
                std::string_view timeoutText);
// Some bytes read before `deadline` (at least one); an error when the peer
// closed, the read failed or the deadline passed.
Error recvSomeBy(Channel& c, char* buf, std::size_t size, std::size_t& got,
                 Clock::time_point deadline, std::string_view timeoutText);

}  // namespace sdk::mqtt
