#pragma once

#include <chrono>
#include <string>

#include "sdk/os/socket.h"

namespace sdk::os {

struct TcpDialed {
  Socket socket = kNoSocket;
  bool timedOut = false;  // the deadline passed first
  std::string why;        // the last failure's text, unless timedOut
};

// Resolves `host` and connects to the first address that answers before
// `deadline`, each attempt bounded by it. The socket is left non-blocking,
// with TCP_NODELAY and keep-alive, not inherited by child processes.
TcpDialed dialTcp(const char* host, int port, std::chrono::steady_clock::time_point deadline);

}  // namespace sdk::os
