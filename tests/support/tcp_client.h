#pragma once

#include <string>
#include <string_view>

#include "sdk/os/socket.h"

// A test's side of a TCP conversation with a server under test, on every
// system. Every wait is bounded: 10 s per send or read.
namespace sdtest {

// A socket connected to 127.0.0.1:port, or kNoSocket. It does not block:
// reads wait in poll first.
sdk::os::Socket connectTo(int port);

// Sends all of `text`, or stops at the first failure or a send buffer that
// stays full for 10 s.
void sendText(sdk::os::Socket s, std::string_view text);

// Everything the peer sends until it closes; "<timeout>" appended when a
// read waits 10 s for nothing, "<reset>" when the connection ends in an
// error (a reset) rather than the peer's close.
std::string readToEnd(sdk::os::Socket s);

}  // namespace sdtest
