#include "service/operation.h"

#include <charconv>
#include <cstdint>

#include "sdk/core/console.h"
#include "sdk/core/text.h"
#include "sdk/os/console_out.h"
#include "sdk/os/udp_link.h"

namespace service {
namespace {

constexpr const char* kNetwork = "udp4";
constexpr const char* kClosedText = "use of closed network connection";
// A station sends a few megabytes per second; a burst while the read loop
// is descheduled must not overflow the socket.
constexpr int kWantedReceiveBuffer = 8 << 20;

std::string formatAddress(const sdk::os::Ipv4Endpoint& e) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((e.address >> shift) & 0xff);
    out += shift > 0 ? '.' : ':';
  }
  return out + std::to_string(e.port);
}

// Splits "host:port" at its last colon; a bracketed host loses its brackets.
sdk::Result<sdk::os::Ipv4Endpoint> resolveUdp4(std::string_view mode, std::string_view addr) {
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
  sdk::os::Ipv4Endpoint ep;
  ep.port = static_cast<std::uint16_t>(port);
  if (host.empty()) {
    // No host means this machine.
    ep.address = 0x7f000001;
    return {ep, {}};
  }
  const std::string hostText(host);
  std::string why;
  auto found = sdk::os::lookupIPv4(hostText, why);
  if (!found) return {{}, sdk::Error("lookup " + hostText + ": " + why)};
  ep.address = *found;
  return {ep, {}};
}

}  // namespace

Link::Link(sdk::os::Socket socket, std::unique_ptr<sdk::os::Wake> wake)
    : socket_(socket),
      wake_(std::move(wake)),
      local_(formatAddress(sdk::os::localEndpoint(socket))),
      remote_(formatAddress(sdk::os::remoteEndpoint(socket))) {}
Link::~Link() {
  sdk::MutexLock lock(mu_);
  releaseLocked();
}

void Link::releaseLocked() {
  if (released_) return;
  released_ = true;
  sdk::os::closeSocket(socket_);
  wake_.reset();
}

std::optional<std::uint64_t> Link::kernelDrops() {
  if (!sdk::os::kernelDropsCounted()) return std::nullopt;
  if (!enter()) return 0;
  auto drops = sdk::os::kernelDrops(socket_);
  leave();
  return drops;
}

bool Link::enter() {
  sdk::MutexLock lock(mu_);
  if (closed_) return false;
  ++users_;
  return true;
}

void Link::leave() {
  sdk::MutexLock lock(mu_);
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
    int e = 0;
    if (sdk::os::sendDatagram(socket_, bytes.data(), bytes.size(), e) >= 0) break;
    if (sdk::os::interrupted(e)) continue;
    if (!sdk::os::wouldBlock(e)) {
      err = opError("write", e);
      break;
    }
    // The send buffer is full: wait for room or for close().
    sdk::os::PollEntry fds[2] = {{socket_, sdk::os::kWritable, 0},
                                 {wake_->pollable(), sdk::os::kReadable, 0}};
    if (sdk::os::poll(fds, 2, -1) < 0 && !sdk::os::interrupted(sdk::os::lastError())) {
      err = opError("write", sdk::os::lastError());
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
    sdk::os::PollEntry fds[2] = {{socket_, sdk::os::kReadable, 0},
                                 {wake_->pollable(), sdk::os::kReadable, 0}};
    int ready = sdk::os::poll(fds, 2, pollTimeout(deadline));
    if (ready < 0) {
      int e = sdk::os::lastError();
      if (sdk::os::interrupted(e)) continue;
      out.err = opError("read", e);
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
    int e = 0;
    long n = sdk::os::receiveDatagram(socket_, buf, cap, e);
    if (n >= 0) {
      out.value = static_cast<std::size_t>(n);
      break;
    }
    if (sdk::os::interrupted(e) || sdk::os::wouldBlock(e)) continue;
    out.err = opError("read", e);
    break;
  }
  leave();
  return out;
}

sdk::Error Link::close() {
  sdk::MutexLock lock(mu_);
  if (closed_) return closedError("close");
  closed_ = true;
  // A waiting user sees it at once.
  wake_->signal();
  if (users_ == 0) releaseLocked();
  return {};
}

sdk::Result<std::shared_ptr<Link>> getConn(std::string_view mode, std::string_view addr) {
  auto resolved = resolveUdp4(mode, addr);
  if (resolved.err) return {nullptr, sdk::Error("resolve address failed: " + resolved.err.text())};
  const std::string prefix = "dial UDP failed: dial udp4 " + formatAddress(resolved.value) + ": ";
  sdk::os::UdpOpened opened = sdk::os::openUdp(resolved.value, kWantedReceiveBuffer);
  if (opened.socket == sdk::os::kNoSocket) {
    return {nullptr,
            sdk::Error(prefix + opened.failedStep + ": " + sdk::text::errnoText(opened.err))};
  }
  sdk::console::debug("UDP receive buffer:", sdk::os::receiveBufferBytes(opened.socket), "bytes");
  auto wake = std::make_unique<sdk::os::Wake>();
  if (int err = wake->open()) {
    sdk::os::closeSocket(opened.socket);
    return {nullptr, sdk::Error(prefix + "eventfd: " + sdk::text::errnoText(err))};
  }
  return {std::shared_ptr<Link>(new Link(opened.socket, std::move(wake))), {}};
}

void execOrder(Link& link, std::string_view order) {
  if (auto err = link.send(order)) sdk::os::writeStdout(err.text() + "\n");
}

// A failed read (the link closed) or a station silent through every resend
// leaves the reply unanswered.
Reply awaitReply(Link& link, std::string_view order, const ReplyWait& wait, char* buf,
                 std::size_t cap) {
  execOrder(link, order);
  for (int sent = 1;; ++sent) {
    bool timedOut = false;
    auto r = link.read(buf, cap, wait.perReply, timedOut);
    if (r.err) return {0, false, r.err};
    if (!timedOut) return {r.value, true, {}};
    if (sent > wait.resends) {
      sdk::console::debug("no reply to", order, "after", sent, "orders");
      return {};
    }
    sdk::console::debug("no reply to", order, "in time, sending it again");
    execOrder(link, order);
  }
}

bool refusesStart(std::string_view reply) {
  return reply == "$E183!";
}

namespace {

// The reply's first 7 bytes; empty when none came.
std::string exchange(Link& link, std::string_view order, const ReplyWait& wait) {
  char buf[7];
  Reply r = awaitReply(link, order, wait, buf, sizeof buf);
  return r.answered ? std::string(buf, r.size) : std::string();
}

}  // namespace

sdk::Error startBroadcastingData(Link& link, const ReplyWait& wait) {
  std::string reply = exchange(link, kStartOrder, wait);
  if (refusesStart(reply)) {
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
