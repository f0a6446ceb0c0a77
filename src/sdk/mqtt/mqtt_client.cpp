// The MQTT client's public face: opening, publishing, disconnecting and the
// handling of a lost connection. The connected loop lives in
// mqtt_session_io.cpp, QoS 1 in mqtt_qos1.cpp.

#include <string>
#include <utility>

#include "sdk/mqtt/mqtt_packet.h"
#include "sdk/mqtt/mqtt_session.h"
#include "sdk/os/error_text.h"
#include "sdk/os/socket.h"
#include "sdk/os/stream_write.h"
#include "sdk/os/tcp_connect.h"

namespace sdk {
namespace {

// Once connected the socket blocks, with a short send time-out: when the
// broker is the bottleneck a write then costs one system call that waits
// in the kernel, instead of a failed write, a poll and a second write. The
// time-out hands control back often enough for the keep-alive, a stop and
// the disconnect's quiesce time.
constexpr int kSendSliceMs = 50;

}  // namespace

Result<std::unique_ptr<MqttClient>> MqttClient::connect(const MqttOptions& opts,
                                                        LostHandler onLost) {
  auto session = std::make_unique<MqttSession>(opts, std::move(onLost));
  if (Error e = session->open()) return {nullptr, std::move(e)};
  return {std::move(session), {}};
}

MqttSession::MqttSession(MqttOptions opts, LostHandler onLost)
    : opts_(std::move(opts)), onLost_(std::move(onLost)) {}

MqttSession::~MqttSession() {
  disconnect(0);
  if (lostThread_.joinable()) {
    // A handler that destroys the client it was called for cannot join itself.
    if (lostThread_.get_id() == std::this_thread::get_id()) {
      lostThread_.detach();
    } else {
      lostThread_.join();
    }
  }
}

// What the TCP connection goes to: the broker, or the proxy in front of it.
std::string MqttSession::dialTarget() const {
  if (proxy_) return proxy_->host + ":" + std::to_string(proxy_->port);
  return opts_.host + ":" + std::to_string(opts_.port);
}

Error MqttSession::open() {
  if (opts_.host.empty()) return Error("mqtt: no broker host");
  if (opts_.port < 1 || opts_.port > 65535) {
    return Error("mqtt: broker port " + std::to_string(opts_.port) + " out of range");
  }
  if (opts_.qos != 0 && opts_.qos != 1) {
    return Error("mqtt: QoS " + std::to_string(opts_.qos) + " not supported (0 or 1)");
  }
  if (int err = stop_.open()) return Error("mqtt: " + os::errorText(err));
  proxy_ = socksProxyFor(opts_.host, opts_.port);
  Error e = dial(Clock::now() + std::chrono::seconds(opts_.connectTimeoutSec));
  if (!e) e = handshake(Clock::now() + std::chrono::seconds(opts_.connectTimeoutSec));
  if (e) {
    channel_.close();
    state_ = State::Disconnected;
    return e;
  }
  // TLS keeps the socket non-blocking: OpenSSL's calls return at once and
  // the session polls for what they wait for.
  if (!channel_.secure()) (void)os::blockWithSendTimeout(channel_.socket(), kSendSliceMs);
  {
    MutexLock lk(io_);
    lastOut_ = lastIn_ = lastAck_ = Clock::now();
  }
  state_ = State::Connected;
  ioThread_ = std::thread([this] { serve(); });
  return {};
}

// The connect limit holds through a proxy too: a proxy that does not
// answer must not hold the start-up forever.
Error MqttSession::dial(Clock::time_point deadline) {
  const std::string& host = proxy_ ? proxy_->host : opts_.host;
  const int port = proxy_ ? proxy_->port : static_cast<int>(opts_.port);
  os::TcpDialed d = os::dialTcp(host.c_str(), port, deadline);
  if (d.socket == os::kNoSocket) {
    return Error(d.timedOut ? ErrorCode::Timeout : ErrorCode::Io,
                 "dial tcp " + dialTarget() + ": " + (d.timedOut ? "i/o timeout" : d.why));
  }
  channel_.attach(d.socket);
  if (proxy_) {
    if (Error e =
            socksConnect(channel_, *proxy_, opts_.host, static_cast<int>(opts_.port), deadline)) {
      return Error(e.code(), "dial tcp " + dialTarget() + ": " + e.text());
    }
  }
  if (!opts_.tls) return {};
  const mqtt::TlsOptions tls{true, opts_.caFile, opts_.certFile, opts_.keyFile, opts_.serverName};
  if (Error e = channel_.startTls(tls, opts_.host, deadline)) {
    return Error(e.code(),
                 "mqtt: " + opts_.host + ":" + std::to_string(opts_.port) + ": " + e.text());
  }
  return {};
}

Error MqttSession::handshake(Clock::time_point deadline) {
  std::string connect;
  if (!mqtt::appendConnect(connect, {opts_.clientId, static_cast<unsigned>(opts_.keepAliveSec),
                                     opts_.username, opts_.password, true})) {
    return Error("mqtt: client id, user name or password over 65535 bytes");
  }
  const std::string what = "mqtt: no CONNACK from " + dialTarget() + " within " +
                           std::to_string(opts_.connectTimeoutSec) + " s";
  if (Error e = mqtt::sendAllBy(channel_, connect, deadline, what)) return e;
  char buf[256];
  mqtt::Packet p;
  while (true) {
    switch (reader_.next(p)) {
      case mqtt::Reader::Status::Malformed:
        return Error(ErrorCode::Protocol, reader_.error());
      case mqtt::Reader::Status::Packet:
        if (p.type != mqtt::kConnack)
          return Error(ErrorCode::Protocol, "mqtt: the broker answered CONNECT with no CONNACK");
        if (p.returnCode != 0) return Error(ErrorCode::Refused, mqtt::connackText(p.returnCode));
        return {};
      case mqtt::Reader::Status::NeedMore:
        break;
    }
    std::size_t got = 0;
    if (Error e = mqtt::recvSomeBy(channel_, buf, sizeof buf, got, deadline, what)) return e;
    reader_.feed(std::string_view(buf, got));
  }
}

Error MqttSession::publish(std::string_view topic, std::string_view payload) {
  if (Error e = checkPublish(topic, payload.size())) return e;
  MutexLock lk(io_);
  State s = state_.load();
  if (s == State::Lost) {
    // Re-establishing: done at once, not sent; or, for a caller that keeps
    // what was not sent, the loss.
    return opts_.failAfterLoss ? lostErr_ : Error();
  }
  if (s != State::Connected) return Error(ErrorCode::NotConnected, "Not Connected");
  out_.clear();
  if (!mqtt::appendPublish(out_, topic, payload))
    return Error(ErrorCode::TooLarge, "mqtt: payload too large");
  std::size_t sent = 0;
  Error e = writeLocked(out_, sent, Clock::time_point::max(), true);
  if (e) lostLocked(e);
  return e;
}

std::size_t MqttClient::awaitBatch(PublishBatch& batch, Error& /*err*/) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (batch.done(i)) ++n;
  }
  return n;
}

std::size_t MqttSession::sendBatch(PublishBatch& batch, Error& err) {
  if (batch.qos() != 1) return publishBatch(batch, err);
  err = {};
  batch.done_.assign(batch.size(), 0);
  batch.unacked_ = 0;
  if (batch.size() == 0) return 0;
  MutexLock lk(io_);
  return sendAckedLocked(batch, err);
}

std::size_t MqttSession::awaitBatch(PublishBatch& batch, Error& err) {
  if (batch.qos() != 1) return MqttClient::awaitBatch(batch, err);
  MutexLock lk(io_);
  return awaitAckedLocked(batch, err);
}

std::size_t MqttSession::publishBatch(PublishBatch& batch, Error& err) {
  err = {};
  batch.done_.assign(batch.size(), 0);
  if (batch.size() == 0) return 0;
  MutexLock lk(io_);
  State s = state_.load();
  if (batch.qos() == 1) return publishAckedLocked(batch, err);
  if (s == State::Lost && opts_.failAfterLoss) {
    err = lostErr_;
    return 0;
  }
  if (s == State::Lost) {
    // Re-establishing: done at once, not sent.
    batch.done_.assign(batch.size(), 1);
    return batch.size();
  }
  if (s != State::Connected) {
    err = Error(ErrorCode::NotConnected, "Not Connected");
    return 0;
  }
  std::size_t sent = 0;
  err = writeLocked(batch.buf_, sent, Clock::time_point::max(), true);
  if (err) lostLocked(err);
  // Only the packets whose every byte went out count as written.
  std::size_t n = 0;
  while (n < batch.ends_.size() && batch.ends_[n] <= sent) batch.done_[n++] = 1;
  return n;
}

void MqttSession::lostLocked(const Error& e) {
  if (stopping_ || state_.load() != State::Connected) return;
  state_ = State::Lost;
  lostErr_ = e;
  inFlight_.clear();
  acked_.notifyAll();
  os::shutdownBoth(channel_.socket());
  lostThread_ = std::thread([handler = onLost_, e] {
    if (handler) handler(e);
  });
}

void MqttSession::disconnect(int quiesceMs) {
  if (stopping_.exchange(true)) return;
  if (stop_.pollable() != os::kNoSocket) stop_.signal();
  {
    MutexLock lk(io_);
    if (state_.load() == State::Connected) {
      state_ = State::Disconnected;
      out_.clear();
      mqtt::appendDisconnect(out_);
      std::size_t sent = 0;
      (void)writeLocked(out_, sent, Clock::now() + std::chrono::milliseconds(quiesceMs), false);
    }
    state_ = State::Disconnected;
    inFlight_.clear();
    acked_.notifyAll();
  }
  if (ioThread_.joinable()) ioThread_.join();
  MutexLock lk(io_);
  channel_.close();  // closes what is left of the network connection
}

}  // namespace sdk
