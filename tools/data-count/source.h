#pragma once

#include <memory>
#include <string>

#include "sdk/core/error.h"
#include "tally.h"

namespace datacount {

// Where the data messages come from: an MQTT topic filter or an AMQP
// binding. One thread calls every operation.
class Source {
 public:
  virtual ~Source() = default;
  // Waits at most `timeoutMs` for messages and files what came in `tally`.
  // An error means the connection is gone.
  virtual sdk::Error poll(int timeoutMs, Tally& tally) = 0;
};

struct MqttSourceOptions {
  std::string host = "127.0.0.1";
  int port = 1883;
  std::string topic = "data/#";
  // A broker counter topic such as $SYS/broker/publish/messages/received;
  // empty: none. Its values go to the tally's broker count.
  std::string brokerCounter;
  // Not empty: the client id of a session the broker keeps (clean session
  // off), so that a count outlives the broker's restart.
  std::string session;
};

struct AmqpSourceOptions {
  std::string url;  // amqp://user:pass@host:port/vhost
  std::string exchange = "data";
  std::string binding = "data.#";
  bool declare = false;  // declare the exchange (type topic) first
  // Not empty: a durable queue of this name, kept by the broker while the
  // count is away (a restart of either); empty: a queue of the count's own.
  std::string queue;
};

sdk::Result<std::unique_ptr<Source>> openMqtt(const MqttSourceOptions& o);
sdk::Result<std::unique_ptr<Source>> openAmqp(const AmqpSourceOptions& o);

}  // namespace datacount
