#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/core/app.h"
#include "sdk/core/driver.h"
#include "sdk/core/error.h"
#include "sdk/ws_connection.h"

namespace sdk {

// Holds the command channel's live connection, shared by the channel's
// thread and the shutdown.
class ConnectionSlot {
 public:
  virtual ~ConnectionSlot() = default;
  // Closes the held connection at once, without a WebSocket close
  // handshake. No error when the slot is empty.
  virtual Error closeNow() = 0;
};

struct CommandChannelContext {
  std::string traefikAddress;
  std::string driverId;
  std::string driverName;
  std::string serviceId;
  std::string distributed;
  std::function<Result<std::string>()> getConfig;
  App* app = nullptr;
  Driver* driver = nullptr;

  // The pause after each of the first five failed dials in a row, the
  // pause after every later one, and the time limit of one dial. Tests
  // shorten them.
  std::chrono::milliseconds retryWait{10000};
  std::chrono::milliseconds longRetryWait{60000};
  std::chrono::milliseconds dialLimit{45000};
  // The largest request message read; a longer one ends the connection.
  std::size_t maxMessageBytes = ws::Connection::kDefaultMaxMessageBytes;
  // Called on the channel's thread after each failed dial with the count
  // of failures in a row and the pause that follows (tests).
  std::function<void(int failures, std::chrono::milliseconds wait)> onDialFailure;
};

// The command-channel task: dials the gateway's WebSocket, serves requests,
// dials again. It runs on a thread the channel owns; stop() ends it
// promptly (tests; the process itself just exits).
class CommandChannel {
 public:
  virtual ~CommandChannel() = default;
  virtual ConnectionSlot& slot() = 0;
  virtual void stop() = 0;

  static std::unique_ptr<CommandChannel> start(CommandChannelContext ctx);
};

// The plain TCP listener on service.port that keeps the registry's health
// check honest: it accepts each connection and closes it.
class HealthListener {
 public:
  // Answers one HTTP request head ("GET /metrics HTTP/1.1\r\n...") with a
  // whole response, or nothing to just close the connection.
  using Responder = std::function<std::optional<std::string>(std::string_view head)>;

  virtual ~HealthListener() = default;
  // Closes the listener and every open connection; returns when its thread
  // has ended. Safe to call more than once.
  virtual void stop() = 0;
  // The bound port (the chosen one when started on port 0).
  virtual int port() const = 0;

  // Listens on all interfaces at `port` exactly (the caller maps an unset
  // service port to 9000; 0 picks a free port). Without a responder each
  // connection is closed at once; with one, a request head is read first
  // (bounded in size and time) and answered. Logs an error line and
  // returns nullptr when the port cannot be bound.
  static std::unique_ptr<HealthListener> start(int port, Responder responder = nullptr);
};

}  // namespace sdk
