#include "wire.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "sdk/core/text.h"
#include "sdk/mqtt/mqtt_packet.h"

namespace rawpub {
namespace {

std::string errnoText(const char* what) {
  return std::string(what) + ": " + sdk::text::errnoText(errno);
}

}  // namespace

Wire::~Wire() {
  if (fd_ >= 0) ::close(fd_);
}

sdk::Error Wire::open(const std::string& host, int port, const std::string& clientId) {
  if (clientId.size() > 100) return sdk::Error("client id too long");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found)) {
    return sdk::Error(host + ": " + gai_strerror(rc));
  }
  std::string err = "no address";
  for (addrinfo* a = found; a && fd_ < 0; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      fd_ = fd;
    } else {
      err = errnoText("connect");
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  if (fd_ < 0) return sdk::Error(err);

  std::string connect;
  // No keep-alive: the run may be long and quiet.
  if (!sdk::mqtt::appendConnect(connect, clientId, 0)) return sdk::Error("client id too long");
  if (sdk::Error e = write(connect)) return e;
  timeval limit{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  unsigned char ack[4];
  std::size_t got = 0;
  while (got < sizeof ack) {
    ssize_t n = ::read(fd_, ack + got, sizeof ack - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return sdk::Error(n == 0 ? "the broker closed the connection" : errnoText("CONNACK"));
    got += static_cast<std::size_t>(n);
  }
  if (ack[0] != 0x20 || ack[1] != 2 || ack[3] != 0) {
    return sdk::Error("CONNECT refused, code " + std::to_string(ack[3]));
  }
  return {};
}

sdk::Error Wire::write(std::string_view packet) {
  while (!packet.empty()) {
    ssize_t n = ::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sdk::Error(errnoText("write"));
    packet.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void Wire::close() {
  if (fd_ < 0) return;
  (void)write(std::string_view("\xe0\x00", 2));
  ::close(fd_);
  fd_ = -1;
}

}  // namespace rawpub
