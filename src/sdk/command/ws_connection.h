#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "sdk/core/error.h"

namespace sdk::ws {

// How long a connection waits on the gateway, and how much it takes in.
struct Limits {
  // A received message longer than this fails the read rather than growing
  // the process without bound. Requests are a few kilobytes (the driver
  // configuration itself comes over HTTP, and even one for thousands of
  // devices is a few megabytes), so 8 MiB leaves room to spare.
  std::size_t maxMessageBytes = std::size_t{8} << 20;
  // A reply not written whole within this ends the connection: a gateway
  // that stops reading would otherwise hold the channel for good.
  std::chrono::milliseconds writeLimit{30000};
  // While a read waits: after this long without a byte from the gateway a
  // ping goes out, and when nothing at all (pong, request or any other
  // frame) comes back within `pongLimit`, the read fails. A gateway host
  // that vanished without closing would otherwise never be noticed.
  std::chrono::milliseconds quietBeforePing{30000};
  std::chrono::milliseconds pongLimit{30000};
};

// What a wss connection trusts and shows; the gateway's chain and name are
// always verified.
struct Tls {
  std::string caFile;      // PEM bundle; empty: the system's trust store
  std::string certFile;    // a client certificate (PEM), with keyFile
  std::string keyFile;     // its key (PEM)
  std::string serverName;  // the name verified; empty: the URL's host
};

// One client WebSocket connection (RFC 6455 over TCP, or TLS for wss) for the command
// channel. All calls but abort() are made by the one thread that owns the
// connection.
class Connection {
 public:
  static constexpr std::size_t kDefaultMaxMessageBytes = Limits{}.maxMessageBytes;

  explicit Connection(Limits limits = {}, Tls tls = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Dials "ws://host:port/path?query" or "wss://..." (the text is used as
  // it is, without escaping), through the environment's HTTP proxy when one
  // applies. The TCP connection, any proxy CONNECT, the TLS handshake and
  // the opening handshake together must finish within `limit`.
  Error dial(const std::string& url, std::chrono::milliseconds limit);

  // The next data message, text or binary. Pings are answered and a close
  // from the peer is echoed on the way; that close then fails the read, and
  // so does a quiet gateway that does not answer a ping in time.
  Result<std::string> read();

  // One text message; messages over the 4096-byte write buffer go out in
  // fragments. Fails when it is not written whole within the write limit.
  Error writeText(std::string_view text);

  // Safe from any thread: ends a dial in progress and shuts the socket
  // down at once, without a closing handshake. Later calls fail. Returns an
  // error only when the system refuses the shutdown.
  Error abort();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sdk::ws
