#pragma once

#include <chrono>

#include "sdk/os/sys_net.h"
#include "sdk/os/tcp_connect.h"

// Each system's half of dialTcp; only tcp_connect*.cpp include this.
namespace sdk::os::detail {

// One address tried: a non-blocking connect bounded by `deadline`. On
// failure kNoSocket, with out.timedOut or out.why set.
Socket connectOne(const addrinfo* a, std::chrono::steady_clock::time_point deadline,
                  TcpDialed& out);

}  // namespace sdk::os::detail
