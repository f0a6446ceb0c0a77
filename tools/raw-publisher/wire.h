#pragma once

#include <string>
#include <string_view>

#include "sdk/core/error.h"
#include "sdk/os/socket.h"

namespace rawpub {

// One MQTT 3.1.1 connection on a plain TCP socket: CONNECT with a clean
// session and no keep-alive, then whole packets written as they are.
class Wire {
 public:
  Wire() = default;
  ~Wire();
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;
  // Connects, sends CONNECT and waits (at most 10 s) for a CONNACK that
  // accepts it.
  sdk::Error open(const std::string& host, int port, const std::string& clientId);
  // One send per packet (more only when the system takes part of it).
  sdk::Error write(std::string_view packet);
  // DISCONNECT, then the socket is closed.
  void close();

 private:
  sdk::os::Socket socket_ = sdk::os::kNoSocket;
};

}  // namespace rawpub
