#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "sdk/core/error.h"

// One client WebSocket connection (RFC 6455 over plain TCP) for the command
// channel. All calls but abort() are made by the one thread that owns the
// connection.
namespace sdk::ws {

class Connection {
 public:
  // A received message longer than this fails the read rather than growing
  // the process without bound. Requests are a few kilobytes (the driver
  // configuration itself comes over HTTP, and even one for thousands of
  // devices is a few megabytes), so 8 MiB leaves room to spare.
  static constexpr std::size_t kDefaultMaxMessageBytes = std::size_t{8} << 20;

  explicit Connection(std::size_t maxMessageBytes = kDefaultMaxMessageBytes);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Dials "ws://host:port/path?query" (the text is used as it is, without
  // escaping), through the environment's HTTP proxy when one applies. The
  // TCP connection, any proxy CONNECT and the opening handshake together
  // must finish within `limit`.
  Error dial(const std::string& url, std::chrono::milliseconds limit);

  // The next data message, text or binary. Pings are answered and a close
  // from the peer is echoed on the way; that close then fails the read.
  Result<std::string> read();

  // One text message; messages over the 4096-byte write buffer go out in
  // fragments.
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
