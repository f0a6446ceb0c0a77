#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "sdk/os/socket.h"

// The listening TCP socket of the service port and the connections it
// takes. All sockets here are non-blocking and not inherited by child
// processes.
namespace sdk::os {

struct Listening {
  Socket socket = kNoSocket;
  const char* failedStep = nullptr;  // "socket", "bind" or "listen" on failure
  int err = 0;
};

// A dual-stack socket listening on all interfaces at `port` (IPv4 only
// where IPv6 is off). No other process can take the port while it is held.
Listening listenAll(int port);

// A socket listening on one address only (16 bytes as os::parseAddress
// gives them: IPv4-mapped for IPv4), or on all interfaces when there is
// none. Connections to the host's other addresses are refused by the
// system.
Listening listenOn(const std::optional<std::array<std::uint8_t, 16>>& address, int port);

// The bound port; 0 when the system does not say.
int boundPort(Socket s);

// The next pending connection, or kNoSocket with `err` set
// (wouldBlock(err): none pending).
Socket acceptConnection(Socket listening, int& err);

// A descriptor held in reserve and given up when descriptors run out, so
// that a pending connection can still be taken and closed. kNoSocket where
// the system needs no such reserve or has none left.
class SpareDescriptor {
 public:
  SpareDescriptor();
  ~SpareDescriptor();
  SpareDescriptor(const SpareDescriptor&) = delete;
  SpareDescriptor& operator=(const SpareDescriptor&) = delete;
  bool held() const { return fd_ >= 0; }
  void release();
  void take();

 private:
  int fd_ = -1;
};

}  // namespace sdk::os
