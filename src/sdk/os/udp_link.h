#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "sdk/os/socket.h"

// The connected IPv4 UDP socket of a station link, the driver's side. Sends
// and receives never block: the caller waits with poll() on the socket and
// its wake. (The station's side, which only the stand-in stations use, is
// tools/station-sim/station_socket.h.)
namespace sdk::os {

struct Ipv4Endpoint {
  std::uint32_t address = 0;  // host byte order
  std::uint16_t port = 0;
};

// The first IPv4 address of `host`, or nullopt with the resolver's text.
std::optional<std::uint32_t> lookupIPv4(const std::string& host, std::string& why);

struct UdpOpened {
  Socket socket = kNoSocket;
  const char* failedStep = nullptr;  // "socket" or "connect" when socket is kNoSocket
  int err = 0;
};

// A non-blocking UDP socket connected to `remote`, not inherited by child
// processes, with a receive buffer of `wantReceiveBuffer` bytes or as near
// as the system grants (past the system's cap where the process may).
UdpOpened openUdp(const Ipv4Endpoint& remote, int wantReceiveBuffer);

// The receive buffer the system granted; 0 when it does not say.
int receiveBufferBytes(Socket s);
Ipv4Endpoint localEndpoint(Socket s);
Ipv4Endpoint remoteEndpoint(Socket s);

// One datagram; -1 with `err` set on failure (wouldBlock(err): no room).
long sendDatagram(Socket s, const void* data, std::size_t size, int& err);
// The next datagram, cut to `cap` bytes when longer (the rest is lost);
// -1 with `err` set (wouldBlock(err): nothing waiting). A station that is
// not listening fails a later receive with "connection refused".
long receiveDatagram(Socket s, void* buf, std::size_t cap, int& err);

// Datagrams the system dropped on this socket because its receive buffer
// was full; nullopt where the system does not count them.
std::optional<std::uint64_t> kernelDrops(Socket s);
// Whether kernelDrops() ever gives a count on this system.
bool kernelDropsCounted();

}  // namespace sdk::os
