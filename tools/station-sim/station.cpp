#include "station.h"
#include "sdk/core/text.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "sdk/core/text.h"

namespace stationsim {
namespace {

std::string formatAddress(const sockaddr_in& sa) {
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
}

// Waits for `events` on `fd` or for `stopFd`, at most until `timeout`
// (nullptr: no limit). Returns the revents of `fd`, or -1 when stopped.
int waitFor(int fd, short events, int stopFd, const timespec* timeout) {
  pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
  int rc = ::ppoll(fds, 2, timeout, nullptr);
  if (rc < 0) return 0;  // interrupted: the caller looks again
  if (fds[1].revents != 0) return -1;
  return fds[0].revents;
}

bool isQuery(std::string_view order, std::string& number) {
  if (order.size() < 4 || order.substr(0, 2) != "$Q" || order.back() != '!') return false;
  number = std::string(order.substr(2, order.size() - 3));
  for (char c : number) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string printable(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

sdk::Result<std::unique_ptr<Station>> Station::open(const Options& o) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(o.port));
  if (inet_pton(AF_INET, o.bind.c_str(), &sa.sin_addr) != 1) {
    return {nullptr, sdk::Error("--bind: \"" + o.bind + "\" is not an IPv4 address")};
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {nullptr, sdk::Error(std::string("socket: ") + sdk::text::errnoText(errno))};
  int sndbuf = 4 << 20;  // bursts of a whole round at the max rate
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    ::close(fd);
    return {nullptr, sdk::Error("bind " + formatAddress(sa) + ": " + sdk::text::errnoText(err))};
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return {std::unique_ptr<Station>(new Station(o, fd, formatAddress(sa))), {}};
}

Station::Station(const Options& o, int fd, std::string address)
    : o_(o), fd_(fd), address_(std::move(address)), packets_(o_) {
  const double steps = o_.pkgs == 0 ? 1.0 : static_cast<double>(o_.pkgs);
  period_ = std::chrono::duration<double, std::nano>(steps * o_.interval * 1e9);
}

Station::~Station() {
  ::close(fd_);
}

void Station::log(const std::string& line) const {
  if (o_.quiet) return;
  std::fprintf(stdout, "station-sim %s: %s\n", address_.c_str(), line.c_str());
  std::fflush(stdout);
}

// Deadlines are counted from the start order, never from the previous
// send, so that late wake-ups do not add up to drift. Round k's samples
// are complete at the end of its span.
Station::Clock::time_point Station::deadline(std::uint64_t round) const {
  auto offset = period_ * static_cast<double>(round + 1);
  return start_ + std::chrono::duration_cast<Clock::duration>(offset);
}

void Station::run(int stopFd) {
  for (;;) {
    timespec timeout{0, 0};
    const timespec* limit = &timeout;
    if (!broadcasting_) {
      limit = nullptr;
    } else if (o_.rate == Rate::Realtime) {
      auto left = deadline(round_) - Clock::now();
      if (left.count() > 0) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
        timeout.tv_nsec = static_cast<long>(ns % 1000000000);
      }
    }
    int ready = waitFor(fd_, POLLIN, stopFd, limit);
    if (ready < 0) return;
    if (ready != 0) receiveOrders();
    const bool due = o_.rate == Rate::Max || Clock::now() >= deadline(round_);
    if (broadcasting_ && due && !sendRound(stopFd)) return;
  }
}

void Station::receiveOrders() {
  // A bounded number per turn, so that a flood of orders cannot starve the
  // broadcast.
  for (int i = 0; i < 64; ++i) {
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return;  // drained (or an error report of an earlier send)
    handleOrder(std::string_view(buf, static_cast<std::size_t>(n)), from);
  }
}

void Station::handleOrder(std::string_view order, const sockaddr_in& from) {
  const std::string head = "from " + formatAddress(from) + ": " + printable(order);
  std::string number;
  if (order == "$A0,!" && stopsIgnored_ < o_.ignoreStops) {
    ++stopsIgnored_;
    log(head + ": stop order ignored (" + std::to_string(stopsIgnored_) + " of " +
        std::to_string(o_.ignoreStops) + ")");
  } else if (order == "$A0,!") {
    log(head + ": stop broadcasting" + (broadcasting_ ? "" : " (not broadcasting)"));
    broadcasting_ = false;
    if (!o_.stopReply.empty()) reply(o_.stopReply, from);
  } else if (order == "$A1,!") {
    if (!o_.startReply.empty()) reply(o_.startReply, from);
    if (o_.startReply == kRefusal) {
      log(head + ": start refused with " + printable(o_.startReply));
      return;
    }
    log(head + ": start broadcasting to " + formatAddress(from));
    startBroadcasting(from);
  } else if (isQuery(order, number)) {
    std::string text = o_.queryReply;
    if (auto at = text.find("{n}"); at != std::string::npos) text.replace(at, 3, number);
    log(head + ": query" + (text.empty() ? "" : ", reply " + printable(text)));
    if (!text.empty()) reply(text, from);
  } else {
    log(head + ": ignored");
  }
}

void Station::startBroadcasting(const sockaddr_in& to) {
  target_ = to;
  broadcasting_ = true;
  sendFailed_ = false;
  round_ = 0;
  start_ = Clock::now();
}

void Station::reply(const std::string& text, const sockaddr_in& to) {
  if (::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) < 0) {
    log("reply " + printable(text) + " failed: " + sdk::text::errnoText(errno));
  }
}

bool Station::sendRound(int stopFd) {
  for (std::uint32_t ch : o_.channels) {
    if (!sendDatagram(packets_.packet(ch, round_), stopFd)) return false;
  }
  ++round_;
  if (o_.count != 0 && round_ >= o_.count) {
    broadcasting_ = false;
    // The wall-clock time of the last datagram: a benchmark measures from it
    // how long the driver takes to drain what it holds.
    const auto last = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    log("sent " + std::to_string(round_) + " packets per channel; broadcasting stopped; " +
        "last datagram at " + std::to_string(last.count()) + " ms (Unix time)");
  }
  return true;
}

bool Station::sendDatagram(const std::string& bytes, int stopFd) {
  for (;;) {
    ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), 0,
                         reinterpret_cast<const sockaddr*>(&target_), sizeof target_);
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (waitFor(fd_, POLLOUT, stopFd, nullptr) < 0) return false;
      continue;
    }
    if (!sendFailed_)
      log("sending to " + formatAddress(target_) + " failed: " + sdk::text::errnoText(errno));
    sendFailed_ = true;
    return true;
  }
}

}  // namespace stationsim
