#include "service/operation.h"

#include <linux/sock_diag.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "sdk/core/console.h"
#include "sdk/core/text.h"

namespace service {
namespace {

constexpr const char* kNetwork = "udp4";
constexpr const char* kClosedText = "use of closed network connection";
// A station sends a few megabytes per second; a burst while the read loop
// is descheduled must not overflow the socket.
constexpr int kWantedReceiveBuffer = 8 << 20;

std::string formatAddress(const sockaddr_in& sa) {
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
}

std::string socketAddress(int fd, bool peer) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return rc == 0 ? formatAddress(sa) : std::string("?");
}

void writeStdout(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Splits "host:port" at its last colon; a bracketed host loses its brackets.
sdk::Result<sockaddr_in> resolveUdp4(std::string_view mode, std::string_view addr) {
  const std::string where = "address " + std::string(addr) + ": ";
  if (mode != "udp4" && mode != "udp") {
    return {{}, sdk::Error("unknown network " + std::string(mode))};
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return {{}, sdk::Error(where + "missing port in address")};
  std::string_view host = addr.substr(0, colon);
  std::string_view portText = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.find(':') != std::string_view::npos) {
    return {{}, sdk::Error(where + "too many colons in address")};
  }
  std::uint32_t port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port > 65535) {
    return {{}, sdk::Error(where + "invalid port")};
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (host.empty()) {
    // No host means this machine.
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return {sa, {}};
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const std::string hostText(host);
  int rc = getaddrinfo(hostText.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string why =
        rc == EAI_SYSTEM ? sdk::text::errnoText(errno) : std::string(gai_strerror(rc));
    return {{}, sdk::Error("lookup " + hostText + ": " + why)};
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, freeaddrinfo);
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      sa.sin_addr = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
      return {sa, {}};
    }
  }
  return {{}, sdk::Error("lookup " + hostText + ": no suitable address found")};
}

// Asks for a large receive buffer: forced past the system limit where the
// process may, else as much as the limit grants.
void growReceiveBuffer(int fd) {
  int want = kWantedReceiveBuffer;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
  }
  int got = 0;
  socklen_t len = sizeof got;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) == 0) {
    sdk::console::debug("UDP receive buffer:", got, "bytes");
  }
}

}  // namespace

Link::Link(int fd, int wakeFd)
    : fd_(fd),
      wakeFd_(wakeFd),
      local_(socketAddress(fd, false)),
      remote_(socketAddress(fd, true)) {}

Link::~Link() {
  std::lock_guard<std::mutex> lock(mu_);
  releaseLocked();
}

void Link::releaseLocked() {
  if (released_) return;
  released_ = true;
  ::close(fd_);
  ::close(wakeFd_);
}

std::uint64_t Link::kernelDrops() {
#ifdef SO_MEMINFO
  if (!enter()) return 0;
  std::uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  int rc = ::getsockopt(fd_, SOL_SOCKET, SO_MEMINFO, info, &len);
  leave();
  if (rc != 0 || len <= SK_MEMINFO_DROPS * sizeof(std::uint32_t)) return 0;
  return info[SK_MEMINFO_DROPS];
#else
  return 0;
#endif
}

bool Link::enter() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return false;
  ++users_;
  return true;
}

void Link::leave() {
  std::lock_guard<std::mutex> lock(mu_);
  if (--users_ == 0 && closed_) releaseLocked();
}

sdk::Error Link::opError(const char* op, int err) const {
  return sdk::Error(std::string(op) + " " + kNetwork + " " + local_ + "->" + remote_ + ": " +
                    sdk::text::errnoText(err));
}

sdk::Error Link::closedError(const char* op) const {
  return sdk::Error(std::string(op) + " " + kNetwork + " " + local_ + "->" + remote_ + ": " +
                    kClosedText);
}

sdk::Error Link::send(std::string_view bytes) {
  if (!enter()) return closedError("write");
  sdk::Error err;
  for (;;) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      err = opError("write", errno);
      break;
    }
    // The send buffer is full: wait for room or for close().
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      err = opError("write", errno);
      break;
    }
    if (fds[1].revents != 0) {
      err = closedError("write");
      break;
    }
  }
  leave();
  return err;
}

sdk::Result<std::size_t> Link::read(char* buf, std::size_t cap) {
  bool timedOut = false;
  return readUntil(buf, cap, std::nullopt, timedOut);
}

sdk::Result<std::size_t> Link::read(char* buf, std::size_t cap, std::chrono::milliseconds limit,
                                    bool& timedOut) {
  return readUntil(buf, cap, std::chrono::steady_clock::now() + limit, timedOut);
}

namespace {

// Milliseconds left until `deadline` for poll(), rounded up so that a wait
// never ends early; -1 without a deadline.
int pollTimeout(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = *deadline - std::chrono::steady_clock::now();
  if (left <= left.zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

}  // namespace

sdk::Result<std::size_t> Link::readUntil(
    char* buf, std::size_t cap, std::optional<std::chrono::steady_clock::time_point> deadline,
    bool& timedOut) {
  timedOut = false;
  if (!enter()) return {0, closedError("read")};
  sdk::Result<std::size_t> out;
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int ready = ::poll(fds, 2, pollTimeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      out.err = opError("read", errno);
      break;
    }
    if (ready == 0 && deadline && std::chrono::steady_clock::now() >= *deadline) {
      timedOut = true;
      break;
    }
    if (fds[1].revents != 0) {
      out.err = closedError("read");
      break;
    }
    if (fds[0].revents == 0) continue;
    // A datagram longer than `cap` is cut; its rest is dropped by the kernel.
    ssize_t n = ::recv(fd_, buf, cap, MSG_DONTWAIT);
    if (n >= 0) {
      out.value = static_cast<std::size_t>(n);
      break;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    out.err = opError("read", errno);
    break;
  }
  leave();
  return out;
}

sdk::Error Link::close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return closedError("close");
  closed_ = true;
  std::uint64_t one = 1;
  // An eventfd counter cannot overflow from one add, so this cannot fail
  // in a way that matters; a waiting user sees it at once.
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  if (users_ == 0) releaseLocked();
  return {};
}

sdk::Result<std::shared_ptr<Link>> getConn(std::string_view mode, std::string_view addr) {
  auto resolved = resolveUdp4(mode, addr);
  if (resolved.err) return {nullptr, sdk::Error("resolve address failed: " + resolved.err.text())};
  const std::string prefix = "dial UDP failed: dial udp4 " + formatAddress(resolved.value) + ": ";
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {nullptr, sdk::Error(prefix + "socket: " + sdk::text::errnoText(errno))};
  growReceiveBuffer(fd);
  const sockaddr_in& sa = resolved.value;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    ::close(fd);
    return {nullptr, sdk::Error(prefix + "connect: " + sdk::text::errnoText(err))};
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return {nullptr, sdk::Error(prefix + "eventfd: " + sdk::text::errnoText(err))};
  }
  return {std::shared_ptr<Link>(new Link(fd, wake)), {}};
}

void execOrder(Link& link, std::string_view order) {
  if (auto err = link.send(order)) writeStdout(err.text() + "\n");
}

namespace {

// Sends `order` and takes the next datagram's first bytes as the reply,
// whatever it is. Without an answer in time the order goes again; a failed
// read (the link closed) or a station silent through every resend gives
// the empty reply.
std::string exchange(Link& link, std::string_view order, const ReplyWait& wait) {
  execOrder(link, order);
  for (int sent = 1;; ++sent) {
    char buf[7];
    bool timedOut = false;
    auto r = link.read(buf, sizeof buf, wait.perReply, timedOut);
    if (r.err) return {};
    if (!timedOut) return std::string(buf, r.value);
    if (sent > wait.resends) {
      sdk::console::debug("no reply to", order, "after", sent, "orders");
      return {};
    }
    sdk::console::debug("no reply to", order, "in time, sending it again");
    execOrder(link, order);
  }
}

}  // namespace

sdk::Error startBroadcastingData(Link& link, const ReplyWait& wait) {
  std::string reply = exchange(link, "$A1,!", wait);
  if (reply == "$E183!") {
    return sdk::Error("start data broadcasting failed with code:  " + reply + "\n");
  }
  return {};
}

sdk::Error stopBroadcastingData(Link& link, const ReplyWait& wait) {
  std::string reply = exchange(link, "$A0,!", wait);
  if (reply == "$E184") {
    sdk::console::debug("successfully stop broadcasting");
    return {};
  }
  if (reply == "$E185!") {
    sdk::console::debug("successfully stop broadcasting with code E185");
    return {};
  }
  return sdk::Error("stop data broadcasting failed with code:  " + reply + "\n");
}

std::vector<std::string> allQOrders() {
  std::vector<std::string> orders;
  orders.reserve(13);
  for (int i = 0; i <= 12; ++i) orders.push_back("$Q" + std::to_string(i) + "!");
  return orders;
}

void execAllQOrders(Link& link) {
  for (const auto& order : allQOrders()) execOrder(link, order);
}

}  // namespace service
