// The MQTT client's connected loop: reading what the broker sends and the
// keep-alive. The write that publishers run under the connection's lock
// lives here too, since it keeps reading while the socket takes nothing.

#include <algorithm>
#include <string>

#include "sdk/mqtt/mqtt_packet.h"
#include "sdk/mqtt/mqtt_session.h"
#include "sdk/os/error_text.h"
#include "sdk/os/socket.h"

namespace sdk {
namespace {

constexpr const char* kPingLost = "pingresp not received, disconnecting";
constexpr std::size_t kReadChunk = std::size_t{16} * 1024;

}  // namespace

void MqttSession::serve() {
  {
    // What came with the CONNACK is read before anything else arrives.
    MutexLock lk(io_);
    if (reader_.pending() > 0) {
      if (Error e = takePacketsLocked()) {
        lostLocked(e);
        return;
      }
    }
  }
  while (!stopping_) {
    os::PollEntry fds[2];
    int timeout;
    {
      MutexLock lk(io_);
      if (state_.load() != State::Connected) return;
      fds[0] = {channel_.socket(), os::kReadable, 0};
      fds[1] = {stop_.pollable(), os::kReadable, 0};
      timeout = pollTimeoutMs();
    }
    int n = os::poll(fds, 2, timeout);
    if (stopping_) return;
    MutexLock lk(io_);
    if (state_.load() != State::Connected) return;
    Error e;
    if (n > 0 && fds[0].revents) e = readLocked();
    if (!e) e = keepAliveLocked();
    if (!e) e = ackOverdueLocked();
    if (e) {
      lostLocked(e);
      return;
    }
  }
}

int MqttSession::pollTimeoutMs() const {
  int timeout = std::max(1, opts_.checkIntervalMs);
  if (pingOutstanding_) {
    timeout =
        std::min(timeout, mqtt::msUntil(pingSentAt_ + std::chrono::seconds(opts_.pingTimeoutSec)));
  }
  return std::max(timeout, 1);
}

// Reads what has arrived, if anything: the socket may block, so it is
// asked first (another holder of the lock may have read what the I/O
// thread's poll saw).
Error MqttSession::readLocked() {
  os::PollEntry e{channel_.socket(), os::kReadable, 0};
  if (!channel_.buffered() && os::poll(&e, 1, 0) <= 0) return {};
  // TLS may hold decrypted bytes that the socket no longer shows.
  do {
    mqtt::Channel::Io io = channel_.recv(reader_.prepare(kReadChunk), kReadChunk);
    if (io.n == 0) return Error(mqtt::kConnectionLost);
    if (io.n < 0) {
      if (io.waitFor != 0) break;
      return Error(io.why);
    }
    reader_.commit(static_cast<std::size_t>(io.n));
    if (Error err = takePacketsLocked()) return err;
  } while (channel_.buffered());
  // At QoS 1 the publishers wait for PUBACKs, and send nothing that would
  // carry our acknowledgement of them: a broker that holds its small
  // packets back until the last is acknowledged (mosquitto by default)
  // would wait for our delayed ACK, 40 ms, every window.
  if (!inFlight_.empty()) os::ackPromptly(channel_.socket());
  return {};
}

Error MqttSession::takePacketsLocked() {
  mqtt::Packet p;
  while (true) {
    switch (reader_.next(p)) {
      case mqtt::Reader::Status::Malformed:
        return Error(ErrorCode::Protocol, reader_.error());
      case mqtt::Reader::Status::NeedMore:
        return {};
      case mqtt::Reader::Status::Packet:
        lastIn_ = Clock::now();
        if (Error err = handleLocked(p)) return err;
        break;
    }
  }
}

Error MqttSession::handleLocked(const mqtt::Packet& p) {
  switch (p.type) {
    case mqtt::kPingresp:
      pingOutstanding_ = false;
      return {};
    case mqtt::kPuback:
      ackLocked(p.packetId);
      return {};
    case mqtt::kConnack:
      return Error(ErrorCode::Protocol, "mqtt: a second CONNACK from the broker");
    default:
      // Nothing is subscribed: anything else is not ours to act on.
      return {};
  }
}

// An unanswered PINGREQ loses the connection after pingTimeoutSec; waiting
// a whole keep-alive period for the PINGRESP would leave a dead broker
// unnoticed for two minutes.
Error MqttSession::pingOverdueLocked() const {
  if (pingOutstanding_ &&
      Clock::now() - pingSentAt_ >= std::chrono::seconds(opts_.pingTimeoutSec)) {
    return Error(kPingLost);
  }
  return {};
}

// PINGREQ after keepAliveSec without a packet sent, or without one
// received, unless one is still unanswered.
Error MqttSession::keepAliveLocked() {
  if (Error e = pingOverdueLocked()) return e;
  if (opts_.keepAliveSec <= 0 || pingOutstanding_) return {};
  const auto now = Clock::now();
  const auto period = std::chrono::seconds(opts_.keepAliveSec);
  if (now - lastOut_ < period && now - lastIn_ < period) return {};
  out_.clear();
  mqtt::appendPingreq(out_);
  std::size_t sent = 0;
  if (Error e = writeLocked(out_, sent, Clock::time_point::max(), true)) return e;
  pingOutstanding_ = true;
  pingSentAt_ = now;
  return {};
}

// A write that is moving, not stalled.
constexpr auto kMoving = mqtt::Clock::time_point::max();

// Bytes written whole, in order; `sent` counts what went out, also when an
// error stops the write. While the socket takes nothing, what the broker
// sends is still read; nothing else may be written in the middle of a
// packet, so a PINGREQ cannot go out then. A socket that takes nothing for a
// keep-alive period plus the ping time-out counts as a PINGREQ that was
// queued and never answered.
Error MqttSession::writeLocked(std::string_view bytes, std::size_t& sent,
                               Clock::time_point deadline, bool stoppable) {
  Clock::time_point stalledSince = kMoving;
  while (sent < bytes.size()) {
    mqtt::Channel::Io io = channel_.send(bytes.data() + sent, bytes.size() - sent);
    if (io.n > 0) {
      sent += static_cast<std::size_t>(io.n);
      stalledSince = kMoving;
      continue;
    }
    if (Error e = stalledWriteLocked(io, deadline, stoppable, stalledSince)) return e;
    if (Error e = awaitWritableLocked(io.waitFor, deadline, stoppable)) return e;
  }
  lastOut_ = Clock::now();
  return {};
}

// Why a write the socket takes nothing of now must end, if it must.
Error MqttSession::stalledWriteLocked(const mqtt::Channel::Io& io, Clock::time_point deadline,
                                      bool stoppable, Clock::time_point& stalledSince) {
  if (io.waitFor == 0) return Error(io.why.empty() ? mqtt::kConnectionLost : io.why);
  if (stoppable && stopping_) return Error(ErrorCode::NotConnected, "Not Connected");
  if (Clock::now() >= deadline) return Error(ErrorCode::Timeout, "mqtt: write not done in time");
  if (Error e = pingOverdueLocked()) return e;
  if (stalledSince == kMoving) stalledSince = Clock::now();
  const auto stallLimit = std::chrono::seconds(opts_.keepAliveSec + opts_.pingTimeoutSec);
  if (Clock::now() - stalledSince >= stallLimit) return Error(kPingLost);
  return {};
}

// Waits for the socket to take more (`waitFor`: what the channel needs),
// reading what the broker sends meanwhile.
Error MqttSession::awaitWritableLocked(short waitFor, Clock::time_point deadline, bool stoppable) {
  os::PollEntry fds[2] = {{channel_.socket(), static_cast<short>(waitFor | os::kReadable), 0},
                          {stop_.pollable(), os::kReadable, 0}};
  const int timeout = std::min(pollTimeoutMs(), std::max(1, mqtt::msUntil(deadline)));
  const int n = os::poll(fds, stoppable ? 2 : 1, timeout);
  if (n > 0 && (fds[0].revents & os::kReadable)) return readLocked();
  return {};
}

}  // namespace sdk
