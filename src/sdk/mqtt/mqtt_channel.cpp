// A broker connection's bytes, plain or through OpenSSL. TLS runs on the
// non-blocking socket: every OpenSSL call returns at once, and what it
// waits for (readable or writable) goes back to the session's poll.

#include "sdk/mqtt/mqtt_channel.h"

#include <cstdint>
#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "sdk/core/openssl_reason.h"
#include "sdk/os/error_text.h"
#include "sdk/os/socket.h"
#include "sdk/os/trust_store.h"

namespace sdk::mqtt {
namespace {

// Turns the return value of a plain send or receive into an Io. Counts from 0 up pass through. An
// interrupted, would-block or timed-out call leaves `n` negative and puts `again`, the event the
// caller's direction needs, in `waitFor`. The time-out belongs here because the session gives
// plain sockets a 50 ms send time-out, which must not count as a lost connection.
Channel::Io socketIo(long r, short again) {
  Channel::Io io;
  io.n = r;
  if (r >= 0) return io;
  const int err = os::lastError();
  if (os::interrupted(err) || os::wouldBlock(err) || os::timedOut(err)) {
    io.waitFor = again;
  } else {
    io.why = os::errorText(err);
  }
  return io;
}

}  // namespace

// Filled by startTls() as a local object and handed to the channel only after the handshake, so a
// non-null `tls_` means an established session.
struct Channel::Tls {
  struct FreeCtx {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  struct FreeSsl {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  std::unique_ptr<SSL_CTX, FreeCtx> ctx;
  std::unique_ptr<SSL, FreeSsl> ssl;
};

namespace {

// The reason of the last failure: a failed verification by its X.509
// text, anything else by OpenSSL's reason. The error queue is emptied, so
// that a later call does not report an old failure.
std::string tlsReason(SSL* ssl) {
  std::string why;
  if (ssl != nullptr) {
    const long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK)
      why = std::string("certificate verify failed: ") + X509_verify_cert_error_string(v);
  }
  const std::string queued = openSslReason();  // emptied either way
  return why.empty() ? queued : why;
}

// Maps the result of SSL_connect, SSL_write or SSL_read to an Io. `reading` decides whether an
// abrupt end counts as the peer's close (`n` 0) or as a failure.
Channel::Io sslIo(SSL* ssl, int r, bool reading) {
  Channel::Io io;
  if (r > 0) {
    io.n = r;
    return io;
  }
  io.n = -1;
  switch (SSL_get_error(ssl, r)) {
    // The event follows what OpenSSL asks for, not the caller's direction: a write may have to
    // wait for readable, and a read for writable.
    case SSL_ERROR_WANT_READ:
      io.waitFor = os::kReadable;
      return io;
    case SSL_ERROR_WANT_WRITE:
      io.waitFor = os::kWritable;
      return io;
    case SSL_ERROR_ZERO_RETURN:
      io.n = 0;
      return io;
    case SSL_ERROR_SYSCALL: {
      const int err = os::lastError();
      ERR_clear_error();
      if (reading && err == 0) {
        io.n = 0;  // the peer closed without a close_notify
        return io;
      }
      io.why = err != 0 ? os::errorText(err) : "unexpected end of the connection";
      return io;
    }
    default:
      // OpenSSL 3 reports a missing close_notify as a protocol error with this reason, while older
      // releases report it through SSL_ERROR_SYSCALL above. Both end up as `n` 0.
      if (reading && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        io.n = 0;
        return io;
      }
      io.why = "tls: " + tlsReason(ssl);
      return io;
  }
}

// A broker that refuses the client after the handshake (TLS 1.3: a client
// certificate missing or not trusted) sends an alert and closes with our
// first bytes unread, which resets the connection. A write that meets the
// reset would hide the alert still waiting in the socket; a peek reads it
// without taking any data. Empty when no alert is there.
std::string pendingAlert(SSL* ssl) {
  ERR_clear_error();
  char b = 0;
  const int r = SSL_peek(ssl, &b, 1);
  if (r > 0 || SSL_get_error(ssl, r) != SSL_ERROR_SSL) {
    ERR_clear_error();
    return {};
  }
  return "tls: " + tlsReason(ssl);
}

Error configure(SSL_CTX* ctx, const TlsOptions& o) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (o.caFile.empty()) {
    const std::string why = os::addSystemTrust(SSL_CTX_get_cert_store(ctx));
    if (!why.empty()) return Error(ErrorCode::Tls, "tls: the system's trust store: " + why);
  } else if (SSL_CTX_load_verify_locations(ctx, o.caFile.c_str(), nullptr) != 1) {
    return Error(ErrorCode::Tls, "tls: CA file " + o.caFile + ": " + tlsReason(nullptr));
  }
  if (o.certFile.empty() != o.keyFile.empty()) {
    return Error(ErrorCode::Tls,
                 "tls: a client certificate needs both mqtt.certFile and mqtt.keyFile");
  }
  if (o.certFile.empty()) return {};
  if (SSL_CTX_use_certificate_chain_file(ctx, o.certFile.c_str()) != 1) {
    return Error(ErrorCode::Tls, "tls: certificate file " + o.certFile + ": " + tlsReason(nullptr));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, o.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    return Error(ErrorCode::Tls, "tls: key file " + o.keyFile + ": " + tlsReason(nullptr));
  }
  return {};
}

// The name to verify: a host name (also sent as SNI) or an IP address.
Error expectName(SSL* ssl, const std::string& name) {
  if (os::parseAddress(name)) {
    X509_VERIFY_PARAM* p = SSL_get0_param(ssl);
    if (X509_VERIFY_PARAM_set1_ip_asc(p, name.c_str()) != 1) {
      return Error(ErrorCode::Tls, "tls: cannot verify the address " + name);
    }
    return {};
  }
  // SSL_set_tlsext_host_name spelt out: the macro casts in C style.
  if (SSL_set1_host(ssl, name.c_str()) != 1 ||
      SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(name.c_str())) != 1) {
    return Error(ErrorCode::Tls, "tls: cannot verify the name " + name);
  }
  return {};
}

}  // namespace

Channel::Channel() = default;
Channel::~Channel() = default;

Error Channel::startTls(const TlsOptions& o, const std::string& host, Clock::time_point deadline) {
  ERR_clear_error();
  auto t = std::make_unique<Tls>();
  t->ctx.reset(SSL_CTX_new(TLS_client_method()));
  if (!t->ctx) return Error(ErrorCode::Tls, "tls: " + tlsReason(nullptr));
  if (Error e = configure(t->ctx.get(), o)) return e;
  t->ssl.reset(SSL_new(t->ctx.get()));
  if (!t->ssl) return Error(ErrorCode::Tls, "tls: " + tlsReason(nullptr));
  if (Error e = expectName(t->ssl.get(), o.serverName.empty() ? host : o.serverName)) return e;
  // Windows sockets are not file descriptors; OpenSSL takes either.
  if (SSL_set_fd(t->ssl.get(), static_cast<int>(sock_.get())) != 1) {
    return Error(ErrorCode::Tls, "tls: " + tlsReason(t->ssl.get()));
  }
  while (true) {
    const int r = SSL_connect(t->ssl.get());
    if (r == 1) break;
    Io io = sslIo(t->ssl.get(), r, true);
    if (io.waitFor == 0) {
      return Error(ErrorCode::Tls, io.n == 0 ? std::string("tls: the broker closed the connection")
                                   : io.why.rfind("tls: ", 0) == 0 ? io.why
                                                                   : "tls: " + io.why);
    }
    os::PollEntry e{sock_.get(), io.waitFor, 0};
    const int left = msUntil(deadline);
    if (left <= 0 || os::poll(&e, 1, left) == 0) {
      return Error(ErrorCode::Timeout, "tls: handshake: i/o timeout");
    }
  }
  tls_ = std::move(t);
  return {};
}

Channel::Io Channel::send(const char* data, std::size_t size) {
  if (!tls_) return socketIo(os::sendSome(sock_.get(), data, size), os::kWritable);
  ERR_clear_error();
  const int n = size > INT32_MAX ? INT32_MAX : static_cast<int>(size);
  Io io = sslIo(tls_->ssl.get(), SSL_write(tls_->ssl.get(), data, n), false);
  if (io.n < 0 && io.waitFor == 0) {
    std::string alert = pendingAlert(tls_->ssl.get());
    if (!alert.empty()) io.why = std::move(alert);
  }
  return io;
}

Channel::Io Channel::recv(char* buf, std::size_t size) {
  if (!tls_) return socketIo(os::recvSome(sock_.get(), buf, size), os::kReadable);
  ERR_clear_error();
  const int n = size > INT32_MAX ? INT32_MAX : static_cast<int>(size);
  return sslIo(tls_->ssl.get(), SSL_read(tls_->ssl.get(), buf, n), true);
}

bool Channel::buffered() const {
  return tls_ && SSL_pending(tls_->ssl.get()) > 0;
}

// TLS goes first because its SSL object still refers to the socket's descriptor.
void Channel::close() {
  tls_.reset();
  sock_.reset();
}

}  // namespace sdk::mqtt
