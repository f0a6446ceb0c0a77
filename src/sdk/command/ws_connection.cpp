// The command channel's WebSocket client over Boost.Beast. Every operation
// runs asynchronously on the connection's own io_context, driven by the
// owning thread until that one operation completes; this lets one timer race
// each operation (the dial's limit, the reply's write limit, the quiet-line
// ping and its answer) and lets another thread end a dial or a read at any
// moment. Beast's own idle timeout is not used: it pings on a fixed beat,
// busy or not, and gives a write no limit of its own.

#include "sdk/command/ws_connection.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <variant>

#include "sdk/core/address.h"
#include "sdk/core/mutex.h"
#include "sdk/core/text.h"
#include "sdk/net/proxy_env.h"
#include "sdk/os/socket.h"
#include "sdk/os/trust_store.h"

namespace sdk::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

using Clock = std::chrono::steady_clock;

constexpr std::size_t kWriteBufferBytes = 4096;

// "30 s", or "250 ms" for the short limits tests set.
std::string spanText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

struct Url {
  bool secure = false;   // wss
  std::string host;      // without brackets
  std::string port;      // explicit, or 80 (443 for wss)
  std::string hostPort;  // the authority as written: the Host header
  std::string target;    // path and query, as written
};

Result<Url> parseUrl(const std::string& text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return {{}, Error("net/url: invalid control character in URL")};
  }
  Url u;
  u.secure = text.starts_with("wss://");
  if (!u.secure && !text.starts_with("ws://")) return {{}, Error("malformed ws or wss URL")};
  const address::Url parts = address::parseUrl(text);
  u.hostPort = parts.authority;
  u.target = parts.rest.substr(0, parts.rest.find('#'));
  if (u.target.empty() || u.target.front() == '?') u.target.insert(0, "/");
  const address::HostPort& hp = parts.hostPort;
  u.host = hp.host;
  u.port = hp.hasPort ? hp.port : (u.secure ? "443" : "80");
  // An empty host names the local machine.
  if (u.host.empty()) u.host = "127.0.0.1";
  if (!hp.ok() || !address::portNumber(u.port)) return {{}, Error("malformed ws or wss URL")};
  return {std::move(u), {}};
}

std::string closeCodeName(std::uint16_t code) {
  switch (code) {
    case 1000:
      return " (normal)";
    case 1001:
      return " (going away)";
    case 1002:
      return " (protocol error)";
    case 1003:
      return " (unsupported data)";
    case 1005:
      return " (no status)";
    case 1006:
      return " (abnormal closure)";
    case 1007:
      return " (invalid payload data)";
    case 1008:
      return " (policy violation)";
    case 1009:
      return " (message too big)";
    case 1010:
      return " (mandatory extension missing)";
    case 1011:
      return " (internal server error)";
    case 1015:
      return " (TLS handshake error)";
    default:
      return "";
  }
}

std::string closeText(const websocket::close_reason& cr) {
  std::uint16_t code = cr.code == websocket::close_code::none ? 1005 : cr.code;
  std::string s = "websocket: close " + std::to_string(code) + closeCodeName(code);
  if (!cr.reason.empty()) s += ": " + std::string(cr.reason.data(), cr.reason.size());
  return s;
}

}  // namespace

using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<asio::ssl::stream<tcp::socket>>;
using AnyWs = std::variant<PlainWs, TlsWs>;

struct Connection::Impl {
  asio::io_context ioc;
  tcp::resolver resolver{ioc};
  // Before the stream, which uses it and so must go first.
  std::optional<asio::ssl::context> sslCtx;
  AnyWs ws{std::in_place_type<PlainWs>, ioc};
  Tls tls;
  // One timer serves the one operation in progress. A handler that was
  // already due when the operation ended must not act on the next one, so
  // each arming gets a generation and only the latest may fire.
  asio::steady_timer timer{ioc};
  unsigned timerGen = 0;
  Limits limits;
  bool timedOut = false;       // the dial's limit passed
  bool writeTimedOut = false;  // a reply was not written in time
  bool unanswered = false;     // a quiet gateway did not answer the ping

  // The quiet-line watch of a pending read.
  Clock::time_point lastHeard;
  bool pingOut = false;  // a ping awaits any sign of life
  bool pinging = false;  // a ping frame is still being written
  websocket::ping_data pingPayload;

  // Shared with abort(): a duplicate of the socket's descriptor, so that
  // shutting it down never hits a descriptor number the owner has closed
  // and the system has handed out again.
  Mutex mu;
  os::Socket shutFd GUARDED_BY(mu) = os::kNoSocket;
  bool aborted GUARDED_BY(mu) = false;

  ~Impl() { os::closeSocket(shutFd); }

  // `f` on the stream, plain or TLS.
  template <class F>
  decltype(auto) each(F&& f) {
    return std::visit(std::forward<F>(f), ws);
  }

  tcp::socket& socket() {
    return each([](auto& w) -> tcp::socket& { return beast::get_lowest_layer(w); });
  }

  // Drives the loop until the one pending operation has completed. False
  // when the loop ran dry without it (the operation was abandoned).
  bool runUntil(const bool& done) {
    ioc.restart();
    while (!done) {
      if (ioc.run_one() == 0) return false;
    }
    return true;
  }

  template <class F>
  void arm(Clock::time_point at, F onExpiry) {
    unsigned gen = ++timerGen;
    timer.expires_at(at);
    timer.async_wait([this, gen, onExpiry](error_code ec) {
      if (!ec && gen == timerGen) onExpiry();
    });
  }

  void disarm() {
    ++timerGen;
    timer.cancel();
  }

  // Any byte or control frame from the gateway.
  void heard() {
    lastHeard = Clock::now();
    if (!pingOut) return;
    // Answered: the next ping waits for a quiet spell again, not for the
    // answer's limit to run out.
    pingOut = false;
    arm(lastHeard + limits.quietBeforePing, [this] { onQuiet(); });
  }

  void watchQuiet() {
    pingOut = false;
    lastHeard = Clock::now();
    arm(lastHeard + limits.quietBeforePing, [this] { onQuiet(); });
  }

  // Quiet since the last sign of life: ping, and end the connection when
  // the ping is still unanswered at the next expiry. A ping that cannot
  // even be written (the gateway reads nothing) counts as unanswered; only
  // one is in flight at a time.
  void onQuiet() {
    Clock::time_point now = Clock::now();
    if (pingOut) {
      unanswered = true;
      closeSocket();
      return;
    }
    if (now < lastHeard + limits.quietBeforePing) {
      arm(lastHeard + limits.quietBeforePing, [this] { onQuiet(); });
      return;
    }
    if (!pinging) {
      pinging = true;
      each([this](auto& w) { w.async_ping(pingPayload, [this](error_code) { pinging = false; }); });
    }
    pingOut = true;
    arm(now + limits.pongLimit, [this] { onQuiet(); });
  }

  bool isAborted() {
    MutexLock lock(mu);
    return aborted;
  }

  void closeSocket() {
    error_code ignored;
    resolver.cancel();
    socket().close(ignored);
  }

  void publishFd() {
    MutexLock lock(mu);
    shutFd = os::duplicateSocket(static_cast<os::Socket>(socket().native_handle()));
    if (aborted && shutFd != os::kNoSocket) os::shutdownBoth(shutFd);
  }

  // The text of a failed dial step.
  Error dialError(const std::string& what, const error_code& ec) {
    if (isAborted()) return Error(ErrorCode::Closed, what + "use of closed network connection");
    if (timedOut) return Error(ErrorCode::Timeout, what + "i/o timeout");
    return Error(what + ec.message());
  }

  Error resolveAndConnect(const std::string& host, const std::string& port) {
    error_code ec;
    tcp::resolver::results_type results;
    bool done = false;
    resolver.async_resolve(host, port, [&](error_code e, tcp::resolver::results_type r) {
      ec = e;
      results = std::move(r);
      done = true;
    });
    if (!runUntil(done)) ec = asio::error::operation_aborted;
    if (ec) return dialError("dial tcp: lookup " + host + ": ", ec);
    done = false;
    asio::async_connect(socket(), results, [&](error_code e, const tcp::endpoint&) {
      ec = e;
      done = true;
    });
    if (!runUntil(done)) ec = asio::error::operation_aborted;
    if (ec) return dialError("dial tcp " + host + ":" + port + ": ", ec);
    publishFd();
    return {};
  }

  Error connectThroughProxy(const proxy::Proxy& p, const Url& u) {
    const std::string target = address::join(u.host, u.port);
    std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (!p.authorization.empty()) req += "Proxy-Authorization: " + p.authorization + "\r\n";
    req += "\r\n";
    error_code ec;
    bool done = false;
    asio::async_write(socket(), asio::buffer(req), [&](error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    if (!runUntil(done)) ec = asio::error::operation_aborted;
    if (ec) return dialError("proxy: ", ec);
    // A tunnel's 200 carries no body, whatever its headers say.
    http::response_parser<http::empty_body> parser;
    parser.skip(true);
    beast::flat_buffer head;
    done = false;
    http::async_read_header(socket(), head, parser, [&](error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    if (!runUntil(done)) ec = asio::error::operation_aborted;
    if (ec) return dialError("proxy: ", ec);
    const auto& res = parser.get();
    if (res.result_int() != 200) {
      std::string reason(res.reason());
      return Error(reason.empty() ? std::to_string(res.result_int()) : reason);
    }
    return {};
  }

  // A TLS stream in place of the plain one, trusting what `tls` names; the
  // chain is always verified.
  Error useTls() {
    sslCtx.emplace(asio::ssl::context::tls_client);
    asio::ssl::context& c = *sslCtx;
    error_code ec;
    c.set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                      asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1,
                  ec);
    c.set_verify_mode(asio::ssl::verify_peer, ec);
    if (tls.caFile.empty()) {
      // OpenSSL's default paths on Linux, Windows' ROOT store there.
      if (std::string why = os::addSystemTrust(SSL_CTX_get_cert_store(c.native_handle()));
          !why.empty()) {
        return Error("tls: the system's trust store: " + why);
      }
    } else if (c.load_verify_file(tls.caFile, ec); ec) {
      return Error("tls: CA file " + tls.caFile + ": " + ec.message());
    }
    if (tls.certFile.empty() != tls.keyFile.empty()) {
      return Error("tls: a client certificate needs both traefik.certFile and traefik.keyFile");
    }
    if (!tls.certFile.empty()) {
      if (c.use_certificate_chain_file(tls.certFile, ec); ec) {
        return Error("tls: certificate file " + tls.certFile + ": " + ec.message());
      }
      if (c.use_private_key_file(tls.keyFile, asio::ssl::context::pem, ec); ec) {
        return Error("tls: key file " + tls.keyFile + ": " + ec.message());
      }
    }
    ws.emplace<TlsWs>(ioc, c);
    return {};
  }

  // The handshake, verifying the gateway's name (tls.serverName, else the
  // URL's host); a refused chain or name says which check failed.
  Error tlsHandshake(const Url& u) {
    auto& stream = std::get<TlsWs>(ws).next_layer();
    SSL* ssl = stream.native_handle();
    const std::string name = tls.serverName.empty() ? u.host : tls.serverName;
    if (os::parseAddress(name)) {
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) {
        return Error("tls: cannot verify the address " + name);
      }
    } else if (SSL_set1_host(ssl, name.c_str()) != 1 ||
               // SSL_set_tlsext_host_name spelt out: the macro casts in C style.
               SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                        const_cast<char*>(name.c_str())) != 1) {
      return Error("tls: cannot verify the name " + name);
    }
    error_code ec;
    bool done = false;
    stream.async_handshake(asio::ssl::stream_base::client, [&](error_code e) {
      ec = e;
      done = true;
    });
    if (!runUntil(done)) ec = asio::error::operation_aborted;
    if (!ec) return {};
    const long verdict = SSL_get_verify_result(ssl);
    if (verdict != X509_V_OK && !isAborted() && !timedOut) {
      return Error(std::string("tls: certificate verify failed: ") +
                   X509_verify_cert_error_string(verdict));
    }
    return dialError("tls: ", ec);
  }

  Error handshake(const Url& u) {
    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = std::chrono::seconds(45);  // also bounds a closing handshake
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;
    websocket::response_type res;
    error_code ec;
    bool done = false;
    each([&](auto& w) {
      w.write_buffer_bytes(kWriteBufferBytes);
      w.auto_fragment(true);
      w.read_message_max(limits.maxMessageBytes);
      w.control_callback([this](websocket::frame_type, beast::string_view) { heard(); });
      w.set_option(opt);
      w.async_handshake(res, u.hostPort, u.target, [&](error_code e) {
        ec = e;
        done = true;
      });
    });
    if (!runUntil(done)) ec = asio::error::operation_aborted;
    if (!ec) return {};
    return handshakeError(ec, res);
  }

  // Only a refused upgrade has an answer to show; otherwise the response
  // holds its defaults (status 200), which the gateway never sent.
  Error handshakeError(const error_code& ec, const websocket::response_type& res) {
    if (isAborted()) return dialError("websocket: ", ec);
    if (timedOut || ec == beast::error::timeout) {
      return Error(ErrorCode::Timeout,
                   "websocket: bad handshake: no answer from the gateway in time (i/o timeout)");
    }
    if (ec == websocket::condition::handshake_failed) {
      std::string text =
          "websocket: bad handshake (status " + std::to_string(res.result_int()) + ")";
      if (res.result() == http::status::switching_protocols) text += ": " + ec.message();
      return Error(text);
    }
    if (ec == http::error::end_of_stream || ec == asio::error::eof) {
      return Error("websocket: bad handshake: the gateway closed the connection without an answer");
    }
    if (ec == asio::error::connection_reset) {
      return Error("websocket: bad handshake: the gateway reset the connection without an answer");
    }
    if (ec.category() == error_code(http::error::bad_version).category()) {
      return Error("websocket: bad handshake: malformed answer from the gateway: " + ec.message());
    }
    return Error("websocket: " + ec.message());
  }

  Error dial(const std::string& text, std::chrono::milliseconds limit) {
    Result<Url> u = parseUrl(text);
    if (u.err) return u.err;
    // wss goes through the https proxy, as the configuration fetch does.
    proxy::Environment env = proxy::fromProcess();
    if (u.value.secure) env.httpProxy = proxy::getEnvAny("HTTPS_PROXY", "https_proxy");
    Result<std::optional<proxy::Proxy>> p = proxy::choose(env, u.value.host, u.value.port);
    if (p.err) return p.err;
    if (isAborted()) return Error(ErrorCode::Closed, "use of closed network connection");
    if (u.value.secure) {
      if (Error e = useTls()) return e;
    }
    arm(Clock::now() + limit, [this] {
      timedOut = true;
      closeSocket();
    });
    Error e = p.value ? resolveAndConnect(p.value->host, p.value->port)
                      : resolveAndConnect(u.value.host, u.value.port);
    if (!e && p.value) e = connectThroughProxy(*p.value, u.value);
    if (!e && u.value.secure) e = tlsHandshake(u.value);
    if (!e) e = handshake(u.value);
    disarm();
    return e;
  }

  Error readError(const error_code& ec) {
    if (ec == websocket::error::closed) {
      return Error(closeText(each([](auto& w) { return w.reason(); })));
    }
    if (ec == asio::error::eof || ec == http::error::end_of_stream) {
      return Error("websocket: close 1006 (abnormal closure): unexpected EOF");
    }
    if (isAborted()) return Error(ErrorCode::Closed, "use of closed network connection");
    if (unanswered) {
      return Error(ErrorCode::Timeout, "websocket: no answer from the gateway within " +
                                           spanText(limits.pongLimit) + " of a ping after " +
                                           spanText(limits.quietBeforePing) +
                                           " of silence (i/o timeout)");
    }
    return Error(ec.message());
  }

  Error writeError(const error_code& ec) {
    if (isAborted()) return Error(ErrorCode::Closed, "use of closed network connection");
    if (writeTimedOut) {
      return Error(ErrorCode::Timeout, "websocket: reply not written within " +
                                           spanText(limits.writeLimit) +
                                           ", the gateway is not reading (i/o timeout)");
    }
    return Error(ec.message());
  }
};

Connection::Connection(Limits limits, Tls tls) : impl_(std::make_unique<Impl>()) {
  impl_->limits = limits;
  impl_->tls = std::move(tls);
}

Connection::~Connection() = default;

Error Connection::dial(const std::string& url, std::chrono::milliseconds limit) {
  return impl_->dial(url, limit);
}

// The message is read straight into the string handed back: no second
// copy, and nothing of a large message stays with the connection. It is
// read piece by piece so that each piece counts as a sign of life: a large
// request on a slow line is no silent gateway.
Result<std::string> Connection::read() {
  Impl& m = *impl_;
  error_code ec;
  std::string msg;
  auto buffer = asio::dynamic_buffer(msg);
  m.watchQuiet();
  do {
    bool done = false;
    m.each([&](auto& w) {
      w.async_read_some(buffer, 0, [&](error_code e, std::size_t) {
        ec = e;
        done = true;
      });
    });
    if (!m.runUntil(done)) ec = asio::error::operation_aborted;
    m.heard();
  } while (!ec && !m.each([](auto& w) { return w.is_message_done(); }));
  m.disarm();
  if (ec) return {{}, m.readError(ec)};
  return {std::move(msg), {}};
}

// What waits to be written stays bounded whatever the gateway does: the
// channel reads the next request only after this reply went out, so there
// is never more than this one reply; Beast writes it through its 4096-byte
// buffer and answers pings from inside a read, one pong at a time; the rest
// sits in the kernel's socket buffers. A gateway that stops reading holds
// that much for at most the write limit.
Error Connection::writeText(std::string_view text) {
  Impl& m = *impl_;
  error_code ec;
  bool done = false;
  m.arm(Clock::now() + m.limits.writeLimit, [&m] {
    m.writeTimedOut = true;
    m.closeSocket();
  });
  m.each([&](auto& w) {
    w.text(true);
    w.async_write(boost::asio::buffer(text.data(), text.size()), [&](error_code e, std::size_t) {
      ec = e;
      done = true;
    });
  });
  if (!m.runUntil(done)) ec = asio::error::operation_aborted;
  m.disarm();
  if (!ec) return {};
  return m.writeError(ec);
}

Error Connection::abort() {
  Impl& m = *impl_;
  MutexLock lock(m.mu);
  m.aborted = true;
  Error err;
  if (m.shutFd != os::kNoSocket && !os::shutdownBoth(m.shutFd) &&
      !os::notConnected(os::lastError())) {
    err = Error(text::errnoText(os::lastError()));
  }
  // Whatever the owner is waiting on ends as soon as its loop runs this.
  boost::asio::post(m.ioc, [&m] { m.closeSocket(); });
  return err;
}

}  // namespace sdk::ws
