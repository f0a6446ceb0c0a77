#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "sdk/core/error.h"
#include "sdk/os/socket.h"

// Small pieces of the broker connection shared by its files.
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

// What the broker's end of the connection closing is called.
inline constexpr const char* kConnectionLost = "The connection was lost.";

}  // namespace sdk::mqtt
