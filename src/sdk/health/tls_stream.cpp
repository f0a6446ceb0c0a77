// The service port's TLS through OpenSSL, on non-blocking sockets.

#include "sdk/health/tls_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "sdk/core/openssl_reason.h"

namespace sdk::health {

namespace {

struct FreeCtx {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct FreeSsl {
  void operator()(SSL* s) const { SSL_free(s); }
};

class Conn final : public TlsConn {
 public:
  explicit Conn(SSL* ssl) : ssl_(ssl) {}

  // Called again after each wait until it reports n > 0; OpenSSL keeps the state of the handshake
  // between calls.
  Io handshake() override { return io(SSL_accept(ssl_.get())); }

  Io read(char* buf, std::size_t size) override {
    // OpenSSL takes the length as an int, so a larger size is cut to 2^30 bytes; the returned
    // count tells the caller how far it got.
    const int n = size > 1U << 30 ? 1 << 30 : static_cast<int>(size);
    return io(SSL_read(ssl_.get(), buf, n));
  }

  Io write(const char* data, std::size_t size) override {
    const int n = size > 1U << 30 ? 1 << 30 : static_cast<int>(size);
    return io(SSL_write(ssl_.get(), data, n));
  }

  bool buffered() const override { return SSL_pending(ssl_.get()) > 0; }

  // The result is ignored and the peer's own close_notify is not awaited, so this never holds up
  // the listener. The queue is cleared on both sides, so that no error leaks in or out.
  void closeNotify() override {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }

 private:
  // A failure's reason stays in the error queue of this thread otherwise,
  // where a later call would find it.
  Io io(int r) {
    Io out;
    if (r > 0) {
      out.n = r;
      return out;
    }
    out.n = -1;
    // Must come before the queue is cleared, since SSL_get_error looks at it as well as at r. A
    // read may want the socket writable and a write may want it readable, so the wait follows this
    // answer and not the kind of call.
    switch (SSL_get_error(ssl_.get(), r)) {
      case SSL_ERROR_WANT_READ:
        out.waitFor = os::kReadable;
        break;
      case SSL_ERROR_WANT_WRITE:
        out.waitFor = os::kWritable;
        break;
      case SSL_ERROR_ZERO_RETURN:
        out.n = 0;
        break;
      // Any other error leaves n at -1 with waitFor zero, which the caller reads as a failed
      // connection.
      default:
        break;
    }
    ERR_clear_error();
    return out;
  }

  std::unique_ptr<SSL, FreeSsl> ssl_;
};

class Server final : public TlsServer {
 public:
  explicit Server(SSL_CTX* ctx) : ctx_(ctx) {}

  std::unique_ptr<TlsConn> wrap(os::Socket fd) override {
    // The new SSL holds its own reference to the context, so a connection may outlive this server.
    SSL* ssl = SSL_new(ctx_.get());
    if (ssl == nullptr) return nullptr;
    // Owned from here on, so the early return below frees the SSL. SSL_set_fd does not hand over
    // the socket: freeing the SSL leaves it open.
    auto conn = std::make_unique<Conn>(ssl);
    // Windows sockets are not file descriptors; OpenSSL takes either.
    if (SSL_set_fd(ssl, static_cast<int>(fd)) != 1) return nullptr;
    return conn;
  }

 private:
  std::unique_ptr<SSL_CTX, FreeCtx> ctx_;
};

}  // namespace

Result<std::unique_ptr<TlsServer>> TlsServer::create(const std::string& certFile,
                                                     const std::string& keyFile) {
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, FreeCtx> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return {nullptr, Error("tls: " + openSslReason())};
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  // A write may return after part of the data, and a retry may pass the same bytes at another
  // address; without the second mode OpenSSL fails such a retry.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (certFile.empty() || keyFile.empty()) {
    return {nullptr, Error("tls: service.tls needs service.certFile and service.keyFile")};
  }
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), certFile.c_str()) != 1) {
    return {nullptr, Error("tls: certificate file " + certFile + ": " + openSslReason())};
  }
  // The key is loaded after the certificate so that the check can compare the two; a key of
  // another certificate is reported under the key file's name.
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return {nullptr, Error("tls: key file " + keyFile + ": " + openSslReason())};
  }
  return {std::make_unique<Server>(ctx.release()), {}};
}

}  // namespace sdk::health
