#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/env.h"
#include "support/process.h"

struct mosquitto;
struct mosquitto_message;
struct amqp_connection_state_t_;

// Real brokers for integration tests, each on free loopback ports with its
// files under a temporary folder, stopped and removed with the object.
//
//   sdtest::MosquittoBroker broker;                  // throws when it cannot start
//   sdtest::MqttCollector sub(broker.port(), {"data/#"});   // mqtt_collector.h
//   ... publish ...
//   auto msgs = sub.waitFor(1, 5s);
//
//   static std::unique_ptr<sdtest::RabbitBroker> rabbit;   // per test suite
//   if (!rabbit->ok()) GTEST_SKIP() << rabbit->error();
namespace sdtest {

struct MosquittoOptions {
  // allow_anonymous false and a password file holding user/password.
  bool requireAuth = false;
  std::string user = "dev";
  std::string password = "s3cret-pw";
  // With requireAuth: anonymous clients are let in too, and a wrong
  // password is still refused.
  bool anonymousToo = false;
  // Debug log lines too (PINGREQ/PINGRESP, every PUBLISH).
  bool debugLog = false;
  // A TLS listener beside the plain one (tlsPort()), with this certificate
  // and key; with clientCa set, clients must show a certificate it signed.
  std::string tlsCert = {};
  std::string tlsKey = {};
  std::string clientCa = {};
  // Sessions and queued messages kept on disk (saved at every change and
  // at a stop), so that a durable subscriber misses nothing across a
  // stop() and start().
  bool persistent = false;
};

class MosquittoBroker {
 public:
  explicit MosquittoBroker(MosquittoOptions opts = {});
  ~MosquittoBroker();

  int port() const { return port_; }
  int tlsPort() const { return tlsPort_; }
  const MosquittoOptions& options() const { return opts_; }
  pid_t pid() const { return proc_ ? proc_->pid() : -1; }

  void kill();    // SIGKILL, and waits for the end
  void pause();   // SIGSTOP: the broker stops answering
  void resume();  // SIGCONT
  // Killed and started again on the same port.
  void restart();
  // SIGTERM: the broker closes its connections, saves its state and ends.
  void stop();
  // Started again on the same port after kill() or stop(); throws when not.
  void start();
  std::string transcript() const;
  // A line of the broker's log holding `text` (lines seen earlier count).
  std::optional<std::string> waitForLog(const std::string& text, std::chrono::milliseconds bound);

 private:
  bool tryStart();

  MosquittoOptions opts_;
  TempDir dir_;
  int port_ = -1;
  int tlsPort_ = -1;
  std::unique_ptr<Process> proc_;
};

// A RabbitMQ node of its own: node name, AMQP, distribution and epmd ports
// all private, data and logs under a temporary folder. The exchange "data"
// (type topic) and a user exist once it is up. The node offers a heartbeat
// of 1 s, so that a client that sends none is dropped within seconds. When
// the node cannot start, ok() is false and error() says why.
struct RabbitOptions {
  // The MQTT plugin too, on a port of its own: anonymous clients log in as
  // the node's user.
  bool mqtt = false;
  // A TLS listener beside the plain one (tlsPort()), with this certificate,
  // key and CA bundle; clients show no certificate.
  std::string tlsCert = {};
  std::string tlsKey = {};
  std::string tlsCa = {};
};

class RabbitBroker {
 public:
  explicit RabbitBroker(RabbitOptions opts = {});
  ~RabbitBroker();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // "amqp://user:password@127.0.0.1:port/vhost"
  std::string url(const std::string& vhost = "") const;
  // SIGKILL to the node, as a crash or a power cut would end it.
  void kill();
  // Killed and started again: the same node, ports and data folder. Slow
  // (the node takes seconds to boot); throws when it does not come up.
  void restart();
  int mqttPort() const { return mqttPort_; }
  int tlsPort() const { return tlsPort_; }
  void pause();   // SIGSTOP: the node stops answering
  void resume();  // SIGCONT

 private:
  std::string start();
  std::string startNode();

  RabbitOptions opts_;
  TempDir dir_;
  int port_ = -1;
  int mqttPort_ = -1;
  std::string epmdPort_;
  std::string distPort_;
  std::string node_;
  int tlsPort_ = -1;
  std::string user_ = "brk";
  std::string password_ = "rabbit-s3cret";
  std::string error_;
  std::unique_ptr<Process> epmd_;
  std::unique_ptr<Process> server_;
};

// One delivery seen by AmqpConsumer.
struct AmqpDelivery {
  std::string exchange;
  std::string routingKey;
  std::string body;
  std::optional<std::string> contentType;
  std::optional<int> deliveryMode;
  unsigned propertyFlags = 0;  // amqp_basic_properties_t._flags
};

// A consumer on a fresh exclusive queue bound to the exchange "data" with
// `bindingKey`; or, given `durableQueue`, on the durable queue of that name,
// which the node keeps through its restart: then a lost connection is
// dialled again by next() (within its bound), the queue declared and bound
// anew.
class AmqpConsumer {
 public:
  AmqpConsumer(const RabbitBroker& broker, const std::string& bindingKey,
               std::string durableQueue = {});
  ~AmqpConsumer();
  AmqpConsumer(const AmqpConsumer&) = delete;
  AmqpConsumer& operator=(const AmqpConsumer&) = delete;

  // The next delivery, or nothing when none comes within the bound.
  std::optional<AmqpDelivery> next(std::chrono::milliseconds bound);
  // Connections made after the first.
  int reconnects() const { return reconnects_; }

 private:
  // The connection, the queue and the consumption; why not, when it fails.
  std::string open();
  void close();

  const RabbitBroker& broker_;
  std::string bindingKey_;
  std::string queue_;
  amqp_connection_state_t_* conn_ = nullptr;
  int reconnects_ = 0;
};

}  // namespace sdtest
