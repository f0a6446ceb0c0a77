// The MQTT client's public face: opening, publishing, disconnecting and the
// handling of a lost connection. The I/O thread lives in mqtt_session_io.cpp.

#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "sdk/core/text.h"
#include "sdk/mqtt/mqtt_packet.h"
#include "sdk/mqtt/mqtt_session.h"
#include "sdk/os/socket.h"

namespace sdk {
namespace {

void libInit() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

Result<std::unique_ptr<MqttClient>> MqttClient::connect(const MqttOptions& opts,
                                                        LostHandler onLost) {
  auto session = std::make_unique<MosquittoSession>(opts, std::move(onLost));
  if (Error e = session->open()) return {nullptr, std::move(e)};
  return {std::move(session), {}};
}

MosquittoSession::MosquittoSession(MqttOptions opts, LostHandler onLost)
    : opts_(std::move(opts)), onLost_(std::move(onLost)) {}

MosquittoSession::~MosquittoSession() {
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
std::string MosquittoSession::dialTarget() const {
  if (proxy_) return proxy_->host + ":" + std::to_string(proxy_->port);
  return opts_.host + ":" + std::to_string(opts_.port);
}

Error MosquittoSession::open() {
  if (opts_.host.empty()) return Error("mqtt: no broker host");
  if (opts_.port < 1 || opts_.port > 65535) {
    return Error("mqtt: broker port " + std::to_string(opts_.port) + " out of range");
  }
  libInit();
  const char* id = opts_.clientId.empty() ? nullptr : opts_.clientId.c_str();
  mosq_.reset(mosquitto_new(id, true, this));
  if (!mosq_) return Error("mqtt: " + text::errnoText(errno));
  mosquitto* m = mosq_.get();
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  if (!opts_.username.empty()) {
    const char* pw = opts_.password.empty() ? nullptr : opts_.password.c_str();
    mosquitto_username_pw_set(m, opts_.username.c_str(), pw);
  }
  mosquitto_connect_callback_set(m, &MosquittoSession::onConnect);
  // The connect limit holds through a proxy too: a proxy that does not
  // answer must not hold the start-up forever.
  proxy_ = socksProxyFor(opts_.host, opts_.port);
  if (proxy_) {
    const char* user = proxy_->user.empty() ? nullptr : proxy_->user.c_str();
    const char* pw = user && !proxy_->password.empty() ? proxy_->password.c_str() : nullptr;
    int rc = mosquitto_socks5_set(m, proxy_->host.c_str(), proxy_->port, user, pw);
    if (rc != MOSQ_ERR_SUCCESS) {
      return Error(std::string("mqtt: SOCKS5 proxy: ") + mosquitto_strerror(rc));
    }
  }
  if (int err = stop_.open()) return Error("mqtt: " + text::errnoText(err));

  ioThread_ = std::thread([this] { ioMain(); });
  std::unique_lock lk(phaseMu_);
  auto tcpDeadline = Clock::now() + std::chrono::seconds(opts_.connectTimeoutSec);
  bool timedOut = false;
  if (!phaseCv_.wait_until(lk, tcpDeadline, [&] { return phase_ != Phase::Dialing; })) {
    timedOut = true;
    while (phase_ == Phase::Dialing) {
      abortDial();
      phaseCv_.wait_for(lk, std::chrono::milliseconds(100));
    }
  }
  phaseCv_.wait(lk, [&] { return phase_ == Phase::Ready || phase_ == Phase::Failed; });
  Error err = timedOut ? Error("dial tcp " + dialTarget() + ": i/o timeout") : phaseErr_;
  lk.unlock();
  if (err) {
    stopping_ = true;
    stop_.signal();
    ioThread_.join();
    state_ = State::Disconnected;
  }
  return err;
}

void MosquittoSession::abortDial() {
  // libmosquitto's blocking connect() takes no time limit. Shutting the
  // socket down ends a connect() in progress at once. The descriptor is read
  // while the I/O thread may be between sockets of two addresses; at worst
  // that aborts the next attempt too, which is what is wanted anyway.
  int fd = mosquitto_socket(mosq_.get());
  if (fd >= 0) os::shutdownBoth(static_cast<os::Socket>(fd));
}

// What libmosquitto would refuse before sending: costs only this message.
Error checkPublish(std::string_view topic, std::size_t payloadSize) {
  if (topic.empty() || topic.size() > 65535 ||
      mosquitto_pub_topic_check2(topic.data(), topic.size()) != MOSQ_ERR_SUCCESS) {
    return Error(std::string("mqtt: invalid topic: ") + mosquitto_strerror(MOSQ_ERR_INVAL));
  }
  if (mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())) != MOSQ_ERR_SUCCESS) {
    return Error(mosquitto_strerror(MOSQ_ERR_MALFORMED_UTF8));
  }
  if (payloadSize > mqtt::kMaxRemainingLength - 2 - topic.size()) {
    return Error(mosquitto_strerror(MOSQ_ERR_PAYLOAD_SIZE));
  }
  return {};
}

Error MosquittoSession::publish(std::string_view topic, std::string_view payload) {
  if (Error e = checkPublish(topic, payload.size())) return e;
  std::lock_guard lk(io_);
  State s = state_.load();
  if (s == State::Lost) return {};  // re-establishing: done at once, not sent
  if (s != State::Connected) return Error("Not Connected");
  Error e = writePublishLocked(topic, payload);
  if (e) lostLocked(e);
  return e;
}

std::size_t MosquittoSession::publishPackets(std::span<const std::string_view> packets,
                                             Error& err) {
  err = {};
  if (packets.empty()) return 0;
  std::lock_guard lk(io_);
  State s = state_.load();
  if (s == State::Lost) return packets.size();  // re-establishing: done at once, not sent
  if (s != State::Connected) {
    err = Error("Not Connected");
    return 0;
  }
  std::size_t written = writePacketsLocked(packets, err);
  if (err) lostLocked(err);
  return written;
}

void MosquittoSession::lostLocked(const Error& e) {
  if (stopping_ || state_.load() != State::Connected) return;
  state_ = State::Lost;
  int fd = mosquitto_socket(mosq_.get());
  if (fd >= 0) os::shutdownBoth(static_cast<os::Socket>(fd));
  lostThread_ = std::thread([handler = onLost_, e] {
    if (handler) handler(e);
  });
}

void MosquittoSession::disconnect(int quiesceMs) {
  if (stopping_.exchange(true)) return;
  if (stop_.pollable() != os::kNoSocket) stop_.signal();
  {
    std::lock_guard lk(io_);
    if (state_.load() == State::Connected && mosq_) {
      state_ = State::Disconnected;
      if (mosquitto_disconnect(mosq_.get()) == MOSQ_ERR_SUCCESS) {
        (void)flushLocked(Clock::now() + std::chrono::milliseconds(quiesceMs), false);
      }
    }
    state_ = State::Disconnected;
  }
  if (ioThread_.joinable()) ioThread_.join();
  std::lock_guard lk(io_);
  mosq_.reset();  // closes what is left of the network connection
}

}  // namespace sdk
