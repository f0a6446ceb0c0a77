#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "sdk/core/mutex.h"
#include "sdk/mqtt/mqtt_channel.h"
#include "sdk/mqtt/mqtt_client.h"
#include "sdk/mqtt/mqtt_packet.h"
#include "sdk/mqtt/mqtt_wire.h"
#include "sdk/net/socks_proxy.h"
#include "sdk/os/wake.h"

namespace sdk {

// The SOCKS5 CONNECT to host:port through the proxy on `s` (no
// authentication, or user name and password when the proxy has them),
// done before `deadline`.
Error socksConnect(mqtt::Channel& s, const SocksProxy& proxy, const std::string& host, int port,
                   mqtt::Clock::time_point deadline);

// The MQTT client. There is one writer on the socket at a time: a publisher
// writes its packets itself under `io_` (one lock per connection) and
// returns once every byte is written (QoS 0) or acknowledged (QoS 1), so
// "done" means what it says. A small I/O thread of our own reads what the
// broker sends and runs the keep-alive under the same lock. Writes never
// interleave: each packet goes out whole under `io_`.
class MqttSession final : public MqttClient {
 public:
  MqttSession(MqttOptions opts, LostHandler onLost);
  ~MqttSession() override;
  MqttSession(const MqttSession&) = delete;
  MqttSession& operator=(const MqttSession&) = delete;

  // TCP (and SOCKS5) within the connect limit, CONNECT, then the CONNACK
  // within as long again (mqtt_connect.cpp).
  Error open();

  Error publish(std::string_view topic, std::string_view payload) override EXCLUDES(io_);
  std::size_t publishBatch(PublishBatch& batch, Error& err) override EXCLUDES(io_);
  std::size_t sendBatch(PublishBatch& batch, Error& err) override EXCLUDES(io_);
  std::size_t awaitBatch(PublishBatch& batch, Error& err) override EXCLUDES(io_);
  void disconnect(int quiesceMs) override EXCLUDES(io_);
  bool isConnected() const override { return state_.load() == State::Connected; }
  int batchQos() const override { return opts_.qos; }

 private:
  using Clock = mqtt::Clock;
  enum class State { Connecting, Connected, Lost, Disconnected };

  Error dial(Clock::time_point deadline);
  // Reads the CONNACK into reader_ without io_: no publisher touches it
  // before the state is Connected, and the I/O thread starts after.
  Error handshake(Clock::time_point deadline) NO_THREAD_SAFETY_ANALYSIS;
  std::string dialTarget() const;

  // The connected loop and the steps it shares with publishers; the
  // *Locked ones run under io_ (mqtt_session_io.cpp).
  void serve() EXCLUDES(io_);
  int pollTimeoutMs() const REQUIRES(io_);
  Error writeLocked(std::string_view bytes, std::size_t& sent, Clock::time_point deadline,
                    bool stoppable) REQUIRES(io_);
  Error stalledWriteLocked(const mqtt::Channel::Io& io, Clock::time_point deadline, bool stoppable,
                           Clock::time_point& stalledSince) REQUIRES(io_);
  Error awaitWritableLocked(short waitFor, Clock::time_point deadline, bool stoppable)
      REQUIRES(io_);
  Error readLocked() REQUIRES(io_);
  Error takePacketsLocked() REQUIRES(io_);
  Error handleLocked(const mqtt::Packet& p) REQUIRES(io_);
  Error pingOverdueLocked() const REQUIRES(io_);
  Error keepAliveLocked() REQUIRES(io_);
  void lostLocked(const Error& e) REQUIRES(io_);

  // QoS 1 (mqtt_qos1.cpp).
  std::size_t publishAckedLocked(PublishBatch& batch, Error& err) REQUIRES(io_);
  std::size_t sendAckedLocked(PublishBatch& batch, Error& err) REQUIRES(io_);
  std::size_t awaitAckedLocked(PublishBatch& batch, Error& err) REQUIRES(io_);
  std::size_t roomStepLocked() const REQUIRES(io_);
  std::size_t sendWindowLocked(PublishBatch& batch, std::size_t from, std::size_t count, Error& err)
      REQUIRES(io_);
  void ackLocked(std::uint16_t id) REQUIRES(io_);
  Error ackOverdueLocked() const REQUIRES(io_);
  std::uint16_t nextIdLocked() REQUIRES(io_);

  // A QoS 1 packet awaiting its PUBACK: which message of which waiting
  // batch it carries.
  struct InFlight {
    PublishBatch* batch;
    std::size_t index;
  };

  const MqttOptions opts_;
  LostHandler onLost_;
  std::optional<SocksProxy> proxy_;
  mqtt::Channel channel_;
  os::Wake stop_;  // signalled once at disconnect
  std::atomic<bool> stopping_{false};

  Mutex io_;       // every read and write once connected, and the fields below
  CondVar acked_;  // a PUBACK came, or the connection ended
  std::atomic<State> state_{State::Connecting};
  mqtt::Reader reader_ GUARDED_BY(io_);
  std::string out_ GUARDED_BY(io_);  // a single PUBLISH or control packet being written
  bool pingOutstanding_ GUARDED_BY(io_) = false;
  Clock::time_point pingSentAt_ GUARDED_BY(io_);
  Clock::time_point lastOut_ GUARDED_BY(io_);
  Clock::time_point lastIn_ GUARDED_BY(io_);
  Error lostErr_ GUARDED_BY(io_);
  std::unordered_map<std::uint16_t, InFlight> inFlight_ GUARDED_BY(io_);
  std::uint16_t lastId_ GUARDED_BY(io_) = 0;
  int roomWaiters_ GUARDED_BY(io_) = 0;        // publishers waiting for room in the window
  Clock::time_point lastAck_ GUARDED_BY(io_);  // or when the window last became busy

  std::thread ioThread_;
  std::thread lostThread_;
};

}  // namespace sdk
