#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "sdk/core/error.h"
#include "sdk/os/socket.h"

// The bounded socket steps of setting up a broker connection (SOCKS5, the
// CONNECT and the CONNACK), on a socket that is still non-blocking.
namespace sdk::mqtt {

using Clock = std::chrono::steady_clock;

// The socket of one connection, closed with it.
class OwnedSocket {
 public:
  OwnedSocket() = default;
  explicit OwnedSocket(os::Socket s) : s_(s) {}
  ~OwnedSocket() { reset(); }
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;
  os::Socket get() const { return s_; }
  void reset(os::Socket s = os::kNoSocket) {
    if (s_ != os::kNoSocket) os::closeSocket(s_);
    s_ = s;
  }

 private:
  os::Socket s_ = os::kNoSocket;
};

// Milliseconds left until `t`, 0 once passed.
int msUntil(Clock::time_point t);

// All of `bytes` written before `deadline`; `what` names the step in the
// time-out's text.
Error sendAllBy(os::Socket s, std::string_view bytes, Clock::time_point deadline,
                std::string_view what);
// Some bytes read before `deadline` (at least one); an error when the peer
// closed, the read failed or the deadline passed.
Error recvSomeBy(os::Socket s, char* buf, std::size_t size, std::size_t& got,
                 Clock::time_point deadline, std::string_view what);

// What the broker's end of the connection closing is called.
inline constexpr const char* kConnectionLost = "The connection was lost.";

}  // namespace sdk::mqtt
