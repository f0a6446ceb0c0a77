/*
 * Opens the listening socket, takes connections from it and can keep one descriptor in reserve.
 * listenAll() goes through socket, bind and listen in that order and reports the step that failed.
 * When accepting runs out of descriptors, the caller can release() the spare, accept and close the
 * waiting connection, then take() a spare again.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "sdk/os/tcp_listener.h"

namespace sdk::os {

Listening listenAll(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  bool v6 = fd >= 0;
  if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {kNoSocket, "socket", errno};
  int one = 1;
  int zero = 0;
  // Lets a restarted driver take the port back from connections still in
  // TIME_WAIT; a port another process listens on still fails to bind.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  // IPV6_V6ONLY has to be off before bind(); IPv4 clients then arrive on this socket with
  // IPv4-mapped addresses.
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    // Saved first, because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    return {kNoSocket, "bind", err};
  }
  if (::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    return {kNoSocket, "listen", err};
  }
  return {fd, nullptr, 0};
}

int boundPort(Socket s) {
  // After listenAll(0) this tells which port the system picked.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

Socket acceptConnection(Socket listening, int& err) {
  int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) err = errno;
  return fd;
}

SpareDescriptor::SpareDescriptor() {
  take();
}

SpareDescriptor::~SpareDescriptor() {
  release();
}

void SpareDescriptor::release() {
  if (fd_ >= 0) ::close(fd_);
  // With -1 a second release(), or the destructor after one, does nothing, and take() can open
  // again.
  fd_ = -1;
}

void SpareDescriptor::take() {
  // If the open fails, fd_ is -1 and held() reports false; a spare already held is kept, not
  // leaked.
  if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

}  // namespace sdk::os
