/*
 * Finds a port by listening on port 0 and reading back the one bound, and probes a port by
 * dialling it; each closes its socket before returning, so the answer is only a snapshot.
 */
#include "support/ports.h"

#include <chrono>

#include "sdk/os/socket.h"
#include "sdk/os/tcp_connect.h"
#include "sdk/os/tcp_listener.h"

namespace sdtest {

int freeLoopbackPort() {
  sdk::os::Listening l = sdk::os::listenAll(0);
  if (l.socket == sdk::os::kNoSocket) return -1;
  int port = sdk::os::boundPort(l.socket);
  sdk::os::closeSocket(l.socket);
  return port > 0 ? port : -1;
}

bool canConnect(int port) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  sdk::os::TcpDialed d = sdk::os::dialTcp("127.0.0.1", port, deadline);
  if (d.socket == sdk::os::kNoSocket) return false;
  sdk::os::closeSocket(d.socket);
  return true;
}

}  // namespace sdtest
