#pragma once

#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "sdk/mqtt/mqtt_client.h"
#include "sdk/os/stream_write.h"
#include "sdk/os/wake.h"

namespace sdk {

// A SOCKS5 proxy for the broker connection.
struct SocksProxy {
  std::string host;
  int port = 1080;
  std::string user;
  std::string password;
};

// The proxy that all_proxy (ALL_PROXY first) names when it is a socks5://
// URL and NO_PROXY does not exempt the broker; the local machine is always
// reached directly. Anything else means a direct connection.
std::optional<SocksProxy> socksProxyFor(const std::string& brokerHost, std::int64_t brokerPort);

// The MQTT client on libmosquitto. libmosquitto's own loop thread is not
// used: a publisher writes its PUBLISH itself under `io_` (one lock per
// connection) and returns once every byte is written, so "done" means
// written. A small I/O thread of our own polls the socket for CONNACK and
// PINGRESP and runs the keep-alive under the same lock; it also does the
// blocking TCP connect, so that the caller can bound it.
//
// The PUBLISH is encoded here and written with one sendmsg: mosquitto_publish
// would add a copy, an allocation and a second system call per message (a
// wake-up byte for a loop thread we do not run). libmosquitto stays in
// charge of CONNECT, PINGREQ/PINGRESP and DISCONNECT; its outgoing queue is
// flushed before a PUBLISH is written, and it only ever writes under `io_`,
// so the two never interleave on the wire.
class MosquittoSession final : public MqttClient {
 public:
  MosquittoSession(MqttOptions opts, LostHandler onLost);
  ~MosquittoSession() override;
  MosquittoSession(const MosquittoSession&) = delete;
  MosquittoSession& operator=(const MosquittoSession&) = delete;

  // TCP within the connect limit, CONNECT, then the CONNACK.
  Error open();

  Error publish(std::string_view topic, std::string_view payload) override;
  std::size_t publishPackets(std::span<const std::string_view> packets, Error& err) override;
  void disconnect(int quiesceMs) override;
  bool isConnected() const override { return state_.load() == State::Connected; }

 private:
  using Clock = std::chrono::steady_clock;
  enum class State { Connecting, Connected, Lost, Disconnected };
  enum class Phase { Dialing, AwaitingConnack, Ready, Failed };

  struct Destroy {
    void operator()(mosquitto* m) const { mosquitto_destroy(m); }
  };

  // Set-up, on the I/O thread (mqtt_session_io.cpp).
  void ioMain();
  Error dial();
  Error awaitConnack();
  void setPhase(Phase p, Error e = {});
  void abortDial();
  void blockingWrites();

  // The connected loop and the steps it shares with publishers; the
  // *Locked ones run under io_.
  void serve();
  int pollTimeoutMs() const;
  Error writePublishLocked(std::string_view topic, std::string_view payload);
  std::size_t writePacketsLocked(std::span<const std::string_view> packets, Error& err);
  Error writeAllLocked(os::ConstBuffer* iov, std::size_t count, std::size_t& sent);
  Error readLocked();
  Error pingOverdueLocked() const;
  Error keepAliveLocked();
  Error flushLocked(Clock::time_point deadline, bool stoppable);
  void lostLocked(const Error& e);
  Error errorOf(int rc, int savedErrno) const;
  std::string dialTarget() const;

  static void onConnect(mosquitto*, void* self, int rc);
  static void onLog(mosquitto*, void* self, int level, const char* text);
  void watchPings(bool on);

  const MqttOptions opts_;
  LostHandler onLost_;
  std::optional<SocksProxy> proxy_;
  std::unique_ptr<mosquitto, Destroy> mosq_;
  os::Wake stop_;  // signalled once at disconnect
  std::atomic<bool> stopping_{false};

  std::mutex io_;  // every libmosquitto call once connected, and the fields below
  std::atomic<State> state_{State::Connecting};
  std::string packet_;  // the PUBLISH being written, reused
  int connack_ = -1;
  bool pingOutstanding_ = false;
  Clock::time_point pingSentAt_;

  std::mutex phaseMu_;
  std::condition_variable phaseCv_;
  Phase phase_ = Phase::Dialing;
  Error phaseErr_;

  std::thread ioThread_;
  std::thread lostThread_;
};

}  // namespace sdk
