#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/command/ws_connection.h"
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
  // Set: the gateway is dialed at wss:// with this trust (traefik.tls).
  std::optional<ws::Tls> tls;
  std::function<Result<std::string>()> getConfig;
  App* app = nullptr;
  Driver* driver = nullptr;

  // The pause after each of the first five failed dials in a row, the
  // pause after every later one, and the time limit of one dial. Tests
  // shorten them.
  std::chrono::milliseconds retryWait{10000};
  std::chrono::milliseconds longRetryWait{60000};
  std::chrono::milliseconds dialLimit{45000};
  // Connections that end within this of their dial without answering a
  // request make a redial storm: after the first few, dials are spaced this
  // far apart until a connection lives longer or answers.
  std::chrono::milliseconds redialGap{1000};
  // The largest request message read, the time a reply may take to be
  // written, and the quiet line's ping and the wait for its answer (see
  // ws::Limits). Tests shorten them.
  std::size_t maxMessageBytes = ws::Limits{}.maxMessageBytes;
  std::chrono::milliseconds writeLimit = ws::Limits{}.writeLimit;
  std::chrono::milliseconds quietBeforePing = ws::Limits{}.quietBeforePing;
  std::chrono::milliseconds pongLimit = ws::Limits{}.pongLimit;
  // Called on the channel's thread after each failed dial with the count
  // of failures in a row and the pause that follows (tests).
  std::function<void(int failures, std::chrono::milliseconds wait)> onDialFailure;
};

// The gateway's command-channel URL (wss:// with TLS):
// "ws://<traefikAddress>/driver/ws?driverId=..&driverName=..&serviceId=..&distributed=..".
// Each value is escaped as a query value: a blank or "&" in a driver name
// would otherwise break the request line or the query.
std::string commandChannelUrl(const CommandChannelContext& ctx);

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

}  // namespace sdk
