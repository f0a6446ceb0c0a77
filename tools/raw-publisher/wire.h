#pragma once

#include <string>
#include <string_view>

#include "sdk/core/error.h"

namespace rawpub {

// One MQTT 3.1.1 connection on a plain blocking TCP socket: CONNECT with a
// clean session and no keep-alive, then whole packets written as they are.
class Wire {
 public:
  ~Wire();
  // Connects, sends CONNECT and waits (at most 10 s) for a CONNACK that
  // accepts it.
  sdk::Error open(const std::string& host, int port, const std::string& clientId);
  // One write() per packet (more only when the kernel takes part of it).
  sdk::Error write(std::string_view packet);
  // DISCONNECT, then the socket is closed.
  void close();

 private:
  int fd_ = -1;
};

}  // namespace rawpub
