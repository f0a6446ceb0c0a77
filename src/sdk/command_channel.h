#pragma once

#include <functional>
#include <memory>
#include <string>

#include "sdk/core/app.h"
#include "sdk/core/driver.h"
#include "sdk/core/error.h"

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
  virtual ~HealthListener() = default;
  virtual void stop() = 0;
  // Logs an error line and returns nullptr when the port cannot be bound.
  static std::unique_ptr<HealthListener> start(int port);
};

}  // namespace sdk
