#include "support/udp_peer.h"

#include <stdexcept>
#include <vector>

#include "station-sim/station_socket.h"

namespace sdtest {

namespace os = sdk::os;

UdpPeer::UdpPeer() {
  const os::Ipv4Endpoint loopback{0x7f000001, 0};
  os::UdpOpened o = stationsim::bindUdp(loopback, 1 << 20);
  if (o.socket == os::kNoSocket) throw std::runtime_error("udp peer: cannot bind a socket");
  socket_ = o.socket;
  port_ = os::localEndpoint(socket_).port;
}

UdpPeer::~UdpPeer() {
  os::closeSocket(socket_);
}

std::optional<std::string> UdpPeer::receive(std::chrono::milliseconds bound) {
  os::PollEntry p{socket_, os::kReadable, 0};
  if (os::poll(&p, 1, static_cast<int>(bound.count())) <= 0) return std::nullopt;
  std::vector<char> buf(65536);
  os::Ipv4Endpoint from;
  int err = 0;
  long n = stationsim::receiveFrom(socket_, buf.data(), buf.size(), from, err);
  if (n < 0) return std::nullopt;
  peer_ = from;
  havePeer_ = true;
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

bool UdpPeer::send(std::string_view bytes) {
  if (!havePeer_) return false;
  int err = 0;
  long n = stationsim::sendTo(socket_, bytes.data(), bytes.size(), peer_, err);
  return n == static_cast<long>(bytes.size());
}

bool UdpPeer::answerRestart(std::string_view stopReply, std::string_view startReply) {
  std::optional<std::string> stop = receive();
  // A wrong first order is consumed and ends the exchange before stopReply goes out.
  if (!stop || *stop != "$A0,!" || !send(stopReply)) return false;
  std::optional<std::string> start = receive();
  return start && *start == "$A1,!" && send(startReply);
}

}  // namespace sdtest
