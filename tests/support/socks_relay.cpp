/*
 * Accepts loopback clients, performs the SOCKS5 handshake for each on its own thread, then copies
 * bytes between client and destination until one side ends. Sockets are registered through track
 * and stay open until the destructor, which can therefore shut them down to wake blocked threads.
 * mu_ guards the socket and destination lists, which the threads share.
 */
#include "support/socks_relay.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace sdtest {
namespace {

// TCP may deliver fewer bytes than asked, hence the loop. End of stream or an error gives false; n
// == 0 succeeds without reading.
bool readExact(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool writeExact(int fd, const void* buf, std::size_t n) {
  auto* p = static_cast<const unsigned char*>(buf);
  while (n > 0) {
    // MSG_NOSIGNAL makes a vanished peer an error result here; otherwise SIGPIPE could end the
    // whole test process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

int dial(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return -1;
  int fd = -1;
  // Tries the resolved addresses in order until one connects; -1 means none did.
  for (addrinfo* a = list; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(list);
  return fd;
}

}  // namespace

SocksRelay::SocksRelay() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // sin_port is still 0, so the kernel picks a free port, and getsockname writes it back into `a`.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("socks relay: cannot listen");
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

SocksRelay::~SocksRelay() {
  // The order matters: the flag goes up first, the shutdown wakes accept, and joining the acceptor
  // ensures no thread is added while threads_ is walked. Descriptors are closed only after the
  // joins, so no serving thread can use a reused number.
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard lk(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : fds_) ::close(fd);
  ::close(listenFd_);
}

std::vector<std::string> SocksRelay::destinations() {
  std::lock_guard lk(mu_);
  return destinations_;
}

void SocksRelay::track(int fd) {
  std::lock_guard lk(mu_);
  fds_.push_back(fd);
  // Covers a socket registered after the destructor has swept fds_; without this its thread could
  // block forever and hang the join.
  if (stopping_) ::shutdown(fd, SHUT_RDWR);
}

void SocksRelay::acceptLoop() {
  while (!stopping_) {
    int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    track(c);
    std::lock_guard lk(mu_);
    threads_.emplace_back([this, c] { serve(c); });
  }
}

// Greeting without authentication, then CONNECT to a name or an address.
bool SocksRelay::handshake(int client, int& upstream) {
  unsigned char head[2];
  if (!readExact(client, head, 2) || head[0] != 5) return false;
  unsigned char methods[255];
  // head[1] is the number of methods offered, at most 255, so it fits the array.
  if (!readExact(client, methods, head[1])) return false;
  const unsigned char noAuth[2] = {5, 0};
  if (!writeExact(client, noAuth, 2)) return false;
  unsigned char req[4];
  if (!readExact(client, req, 4) || req[0] != 5 || req[1] != 1) return false;
  std::string host;
  // Address type 1 is four IPv4 bytes, type 3 a length byte and a name. Other types, IPv6
  // included, end the handshake without a reply.
  if (req[3] == 1) {
    unsigned char ip[4];
    if (!readExact(client, ip, 4)) return false;
    char text[INET_ADDRSTRLEN];
    host = ::inet_ntop(AF_INET, ip, text, sizeof text);
  } else if (req[3] == 3) {
    unsigned char n;
    if (!readExact(client, &n, 1)) return false;
    host.resize(n);
    if (!readExact(client, host.data(), n)) return false;
  } else {
    return false;
  }
  unsigned char portBytes[2];
  if (!readExact(client, portBytes, 2)) return false;
  // The port arrives high byte first: 1 and 187 give 256 + 187 = 443.
  int port = portBytes[0] << 8 | portBytes[1];
  {
    std::lock_guard lk(mu_);
    // Noted before dialling, so destinations that cannot be reached are listed too, while
    // connections_ counts only successful ones.
    destinations_.push_back(host + ":" + std::to_string(port));
  }
  upstream = dial(host, port);
  // Version, result (0 for success, 5 for connection refused), a reserved byte and address type 1;
  // the remaining six bytes are a zero address and port.
  unsigned char reply[10] = {5, static_cast<unsigned char>(upstream >= 0 ? 0 : 5), 0, 1};
  if (!writeExact(client, reply, sizeof reply)) return false;
  if (upstream < 0) return false;
  track(upstream);
  ++connections_;
  return true;
}

void SocksRelay::serve(int client) {
  int upstream = -1;
  if (!handshake(client, upstream)) return;
  char buf[16384];
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  while (!stopping_ && ::poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (!fds[i].revents) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      // Data from one socket goes to the other, 1 - i. When either side ends or a send fails, both
      // are shut down, ending both directions together.
      if (n <= 0 || !writeExact(fds[1 - i].fd, buf, static_cast<std::size_t>(n))) {
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(upstream, SHUT_RDWR);
        return;
      }
    }
  }
}

}  // namespace sdtest
