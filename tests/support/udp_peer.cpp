#include "support/udp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace sdtest {

static_assert(sizeof(sockaddr_in) <= 16);

UdpPeer::UdpPeer() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("udp peer: socket failed");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd_);
    throw std::runtime_error("udp peer: bind failed");
  }
  port_ = ntohs(sa.sin_port);
}

UdpPeer::~UdpPeer() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> UdpPeer::receive(std::chrono::milliseconds bound) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(bound.count())) <= 0) return std::nullopt;
  char buf[65536];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  std::memcpy(peer_, &from, sizeof from);
  havePeer_ = true;
  return std::string(buf, static_cast<std::size_t>(n));
}

bool UdpPeer::send(std::string_view bytes) {
  if (!havePeer_) return false;
  ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(peer_),
                       sizeof(sockaddr_in));
  return n == static_cast<ssize_t>(bytes.size());
}

bool UdpPeer::answerRestart(std::string_view stopReply, std::string_view startReply) {
  std::optional<std::string> stop = receive();
  if (!stop || *stop != "$A0,!" || !send(stopReply)) return false;
  std::optional<std::string> start = receive();
  return start && *start == "$A1,!" && send(startReply);
}

}  // namespace sdtest
