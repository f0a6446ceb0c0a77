#pragma once

// Loopback TCP ports for tests.
namespace sdtest {

// A TCP port that was free a moment ago (bound, then released).
int freeLoopbackPort();

// True when a TCP connection to 127.0.0.1:port can be opened.
bool canConnect(int port);

}  // namespace sdtest
