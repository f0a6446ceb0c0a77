/*
 * Carries datagrams to and from one peer over a connected UDP socket that can be closed from
 * another thread while a send or read is waiting. send() and readUntil() enter, poll the socket
 * together with a wake handle, and leave; close() marks the link closed and signals the wake. The
 * count of users under mu_ decides who releases the descriptors: close() when nobody is inside,
 * else the last one to leave.
 */
#include "service/link.h"

#include "sdk/core/console.h"
#include "sdk/core/text.h"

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

}  // namespace

sdk::Result<std::shared_ptr<Link>> Link::open(const sdk::os::Ipv4Endpoint& remote) {
  const std::string prefix = "dial UDP failed: dial udp4 " + formatAddress(remote) + ": ";
  sdk::os::UdpOpened opened = sdk::os::openUdp(remote, kWantedReceiveBuffer);
  if (opened.socket == sdk::os::kNoSocket) {
    return {nullptr,
            sdk::Error(prefix + opened.failedStep + ": " + sdk::text::errnoText(opened.err))};
  }
  sdk::console::debug("UDP receive buffer:", sdk::os::receiveBufferBytes(opened.socket), "bytes");
  auto wake = std::make_unique<sdk::os::Wake>();
  // Until the Link exists nothing owns the socket, so a failure here has to close it by hand.
  if (int err = wake->open()) {
    sdk::os::closeSocket(opened.socket);
    return {nullptr, sdk::Error(prefix + "eventfd: " + sdk::text::errnoText(err))};
  }
  // The constructor is private, which rules out make_shared.
  return {std::shared_ptr<Link>(new Link(opened.socket, std::move(wake))), {}};
}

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
  // close() or leave() may have released everything before the destructor asks again; the flag
  // keeps the socket from being closed twice.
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
  // Nobody gets in after close(), so from then on users_ can only fall.
  if (closed_) return false;
  ++users_;
  return true;
}

void Link::leave() {
  sdk::MutexLock lock(mu_);
  // With a reader and a sender inside when close() runs, users_ goes 2, 1, 0 and the second one to
  // leave releases.
  if (--users_ == 0 && closed_) releaseLocked();
}

sdk::Error Link::opError(const char* op, int err) const {
  return sdk::Error(sdk::ErrorCode::Io, std::string(op) + " " + kNetwork + " " + local_ + "->" +
                                            remote_ + ": " + sdk::text::errnoText(err));
}

sdk::Error Link::closedError(const char* op) const {
  return sdk::Error(sdk::ErrorCode::Closed, std::string(op) + " " + kNetwork + " " + local_ + "->" +
                                                remote_ + ": " + kClosedText);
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
    // An interrupted poll leaves both revents at 0, so the loop simply tries the send again.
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
  // The limit becomes a fixed point in time once, so interrupted or fruitless waits do not stretch
  // it.
  return readUntil(buf, cap, std::chrono::steady_clock::now() + limit, timedOut);
}

namespace {

// Milliseconds left until `deadline` for poll(), rounded up so that a wait
// never ends early; -1 without a deadline.
int pollTimeout(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = *deadline - std::chrono::steady_clock::now();
  if (left <= left.zero()) return 0;
  // 1.2 ms left gives 2. The cap keeps the cast within an int; a longer wait polls again when
  // readUntil() finds the deadline still ahead.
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
    // The wake is looked at before the socket, so a closed link reports Closed even when a
    // datagram is waiting.
    if (fds[1].revents != 0) {
      out.err = closedError("read");
      break;
    }
    if (fds[0].revents == 0) continue;
    // A datagram longer than `cap` is cut; its rest is dropped by the kernel.
    int e = 0;
    long n = sdk::os::receiveDatagram(socket_, buf, cap, e);
    // An empty datagram is a valid read of 0 bytes; timedOut tells it from an expired wait.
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
  // closed_ was false until now, so nothing is released yet and wake_ still exists to be
  // signalled.
  closed_ = true;
  // A waiting user sees it at once.
  wake_->signal();
  if (users_ == 0) releaseLocked();
  return {};
}

}  // namespace service
