// The broker connection through rabbitmq-c's TLS socket. rabbitmq-c dials
// and runs the handshake itself; the chain and the name are checked by
// OpenSSL's own verification, set up on the socket's context, so that a
// refusal can say which check failed. A build without it refuses TLS with
// a clear error.

#include "sdk/amqp/amqp_tls.h"

#include "sdk/amqp/amqp_frame.h"
#include "sdk/amqp/amqp_session.h"
#include "sdk/core/openssl_reason.h"

#include <algorithm>
#include <string>

#include "sdk/os/socket.h"
#include "sdk/os/trust_store.h"

#include <amqp_ssl_socket.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace sdk {

namespace {

using Clock = std::chrono::steady_clock;

// rabbitmq-c writes through TLS without a deadline; the system drops a
// connection whose broker has taken nothing for this long, the limit of a
// silent connection at the heartbeat asked for.
constexpr int kUnacknowledgedLimitSec = 30;

// What the chain's verification found, kept for the error text.
struct Verdict {
  long x509 = X509_V_OK;
};

// OpenSSL's verification of the chain (and, through the context's
// parameters, of the name), with its outcome noted.
int verifyAndNote(X509_STORE_CTX* store, void* arg) {
  const int ok = X509_verify_cert(store);
  if (ok != 1) static_cast<Verdict*>(arg)->x509 = X509_STORE_CTX_get_error(store);
  return ok;
}

// Trust, client certificate and the name to verify, on the socket's
// context. A CA file replaces the system's store rather than adding to it.
Error configure(amqp_socket_t* sock, const AmqpTls& tls, const std::string& host) {
  auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(sock));
  if (ctx == nullptr) return Error(ErrorCode::Tls, "tls: no context");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  if (tls.caFile.empty()) {
    // The system's store: OpenSSL's default paths on Linux, Windows' ROOT
    // store there.
    if (std::string why = os::addSystemTrust(SSL_CTX_get_cert_store(ctx)); !why.empty()) {
      return Error(ErrorCode::Tls, "tls: the system's trust store: " + why);
    }
  } else {
    SSL_CTX_set_cert_store(ctx, X509_STORE_new());
    if (amqp_ssl_socket_set_cacert(sock, tls.caFile.c_str()) != AMQP_STATUS_OK) {
      return Error(ErrorCode::Tls, "tls: CA file " + tls.caFile + ": " + openSslReason());
    }
  }
  if (tls.certFile.empty() != tls.keyFile.empty()) {
    return Error(ErrorCode::Tls,
                 "tls: a client certificate needs both rabbit.certFile and rabbit.keyFile");
  }
  if (!tls.certFile.empty() &&
      amqp_ssl_socket_set_key(sock, tls.certFile.c_str(), tls.keyFile.c_str()) != AMQP_STATUS_OK) {
    return Error(ErrorCode::Tls, "tls: certificate file " + tls.certFile + " or key file " +
                                     tls.keyFile + ": " + openSslReason());
  }
  const std::string name = tls.serverName.empty() ? host : tls.serverName;
  X509_VERIFY_PARAM* p = SSL_CTX_get0_param(ctx);
  const int named = os::parseAddress(name) ? X509_VERIFY_PARAM_set1_ip_asc(p, name.c_str())
                                           : X509_VERIFY_PARAM_set1_host(p, name.c_str(), 0);
  if (named != 1) return Error(ErrorCode::Tls, "tls: cannot verify the name " + name);
  // OpenSSL checks the name; rabbitmq-c's own check would know only the
  // host dialed.
  amqp_ssl_socket_set_verify_peer(sock, 1);
  amqp_ssl_socket_set_verify_hostname(sock, 0);
  return {};
}

bool isTlsStatus(int rc) {
  return rc == AMQP_STATUS_SSL_ERROR || rc == AMQP_STATUS_SSL_HOSTNAME_VERIFY_FAILED ||
         rc == AMQP_STATUS_SSL_PEER_VERIFY_FAILED || rc == AMQP_STATUS_SSL_CONNECTION_FAILED ||
         rc == AMQP_STATUS_SSL_SET_ENGINE_FAILED;
}

}  // namespace

Error openTlsSocket(amqp_connection_state_t conn, const char* host, int port, const AmqpTls& tls,
                    Clock::time_point deadline, const std::string& target) {
  ERR_clear_error();
  amqp_socket_t* sock = amqp_ssl_socket_new(conn);  // owned by the connection
  if (sock == nullptr) return Error(ErrorCode::Tls, "amqp: tls: " + openSslReason());
  if (Error e = configure(sock, tls, host)) return e;
  auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(sock));
  Verdict verdict;
  SSL_CTX_set_cert_verify_callback(ctx, verifyAndNote, &verdict);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  us = std::max<long long>(us, 1);
  timeval tv{static_cast<decltype(timeval{}.tv_sec)>(us / 1000000),
             static_cast<decltype(timeval{}.tv_usec)>(us % 1000000)};
  const int rc = amqp_socket_open_noblock(sock, host, port, &tv);
  // `verdict` lives no longer than this call.
  SSL_CTX_set_cert_verify_callback(ctx, nullptr, nullptr);
  if (rc == AMQP_STATUS_OK) {
    os::limitUnacknowledged(static_cast<os::Socket>(amqp_get_sockfd(conn)),
                            kUnacknowledgedLimitSec);
    return {};
  }
  if (verdict.x509 != X509_V_OK) {
    ERR_clear_error();
    return Error(ErrorCode::Tls, std::string("tls: certificate verify failed: ") +
                                     X509_verify_cert_error_string(verdict.x509));
  }
  if (isTlsStatus(rc)) {
    std::string why = amqp_error_string2(rc);
    if (ERR_peek_error() != 0) why += ": " + openSslReason();
    return Error(ErrorCode::Tls, "tls: " + why);
  }
  if (rc == AMQP_STATUS_TIMEOUT) {
    return Error(ErrorCode::Timeout, "dial tcp " + target + ": i/o timeout");
  }
  return Error("dial tcp " + target + ": " + amqp_error_string2(rc));
}

// Content type text/plain and delivery mode 1 (2 when persistent), as the
// frames written directly carry them.
std::size_t RabbitSession::publishTlsLocked(amqp_channel_t ch, std::string_view exchange,
                                            std::span<const AmqpMessage> messages, Error& err) {
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.delivery_mode = persistent_ ? 2 : 1;
  auto bytes = [](std::string_view s) {
    return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
  };
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].routingKey.size() > amqp::kMaxShortString) {
      err = Error(ErrorCode::TooLarge, "amqp: routing key longer than 255 bytes");
      return i;
    }
    const int rc = amqp_basic_publish(conn_, ch, bytes(exchange), bytes(messages[i].routingKey), 0,
                                      0, &props, bytes(messages[i].body));
    if (rc != AMQP_STATUS_OK) {
      // A frame may be half written: nothing more can go on this connection.
      err = Error(amqp_error_string2(rc));
      markClosedLocked(err.text());
      return i;
    }
  }
  return messages.size();
}

}  // namespace sdk
