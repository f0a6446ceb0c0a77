#pragma once

#include <cstddef>

#include "sdk/os/socket.h"
#include "sdk/os/udp_link.h"

// The station's side of a UDP link, which only the stand-in stations need
// (this simulator and the tests' peers): a socket bound to a local port
// that answers whoever sent it an order. Sends and receives never block.
namespace stationsim {

// A non-blocking UDP socket bound to `local` (port 0: any), not connected:
// the station's side of a link. `sendBuffer` bytes of send buffer.
sdk::os::UdpOpened bindUdp(const sdk::os::Ipv4Endpoint& local, int sendBuffer);
// One datagram to `to`; -1 with `err` set.
long sendTo(sdk::os::Socket s, const void* data, std::size_t size, const sdk::os::Ipv4Endpoint& to,
            int& err);
// The next datagram and its sender, cut to `cap`; -1 with `err` set.
long receiveFrom(sdk::os::Socket s, void* buf, std::size_t cap, sdk::os::Ipv4Endpoint& from,
                 int& err);

}  // namespace stationsim
