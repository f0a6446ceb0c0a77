#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "sdk/core/error.h"

namespace sdk {

struct MqttOptions {
  std::string host;
  std::int64_t port = 1883;
  std::string clientId;
  std::string username;        // sent only when not empty
  std::string password;        // sent only with a user name
  int keepAliveSec = 60;       // PINGREQ after this long without traffic (5 at least)
  int pingTimeoutSec = 10;     // an unanswered PINGREQ then loses the connection
  int checkIntervalMs = 5000;  // how often the keep-alive looks at the traffic
  int connectTimeoutSec = 20;  // TCP set-up; the CONNACK gets as long again
  // The outgoing bound. Publishers write their PUBLISH themselves, one at a
  // time under the connection's lock, so at most one message is ever queued
  // and further publishers wait for the lock: the bound holds for any value
  // of at least 1.
  int maxQueued = 100;
};

// What the client refuses before sending a PUBLISH of `topic` with a
// payload of `payloadSize` bytes (an invalid or oversized topic, a topic
// that is not UTF-8, a packet too long to frame); none when it may go.
Error checkPublish(std::string_view topic, std::size_t payloadSize);

// One MQTT 3.1.1 connection (clean session, no will). publish() writes the
// PUBLISH on the calling thread (QoS 0) and returns once it is written; a
// small I/O thread of the client's own reads CONNACK/PINGRESP and runs the
// keep-alive. The TCP connection goes through the SOCKS5 proxy that
// all_proxy names unless NO_PROXY exempts the broker. After a loss the client
// does not dial again: publishes are then reported done without being sent,
// as while re-establishing, and the host's handler ends the process.
class MqttClient {
 public:
  // Called once, on a thread of its own, when the connection is lost
  // (never for the shutdown's own disconnect).
  using LostHandler = std::function<void(const Error&)>;

  virtual ~MqttClient() = default;
  // "Not Connected" when neither connected nor re-establishing.
  virtual Error publish(std::string_view topic, std::string_view payload) = 0;
  // Whole PUBLISH packets (QoS 0, checked and framed by the caller, see
  // checkPublish and mqtt_packet.h), written back to back under the
  // connection's lock with as few system calls as the socket allows.
  // Returns how many of them, from the first, were written whole; `err`
  // says why the rest were not (a write error loses the connection, as in
  // publish). Re-establishing: all count as done without being sent.
  virtual std::size_t publishPackets(std::span<const std::string_view> packets, Error& err) = 0;
  virtual void disconnect(int quiesceMs) = 0;
  virtual bool isConnected() const = 0;

  // Connects and waits for the CONNACK; the error text is what the panic
  // line shows.
  static Result<std::unique_ptr<MqttClient>> connect(const MqttOptions& opts, LostHandler onLost);
};

}  // namespace sdk
