#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/amqp/amqp_client.h"
#include "sdk/mqtt/mqtt_client.h"

// Broker clients that record what would have been published, for tests of
// the publishing and platform-log paths without a broker.
namespace sdtest {

struct Published {
  std::string address;  // MQTT topic, or "exchange|routing key" for AMQP
  std::string body;
};

class FakeMqtt : public sdk::MqttClient {
 public:
  sdk::Error publish(std::string_view topic, std::string_view payload) override {
    std::lock_guard lk(mu);
    if (!connected) return sdk::Error("Not Connected");
    sent.push_back({std::string(topic), std::string(payload)});
    return {};
  }
  void disconnect(int) override { connected = false; }
  bool isConnected() const override { return connected; }

  std::mutex mu;
  bool connected = true;
  std::vector<Published> sent;
};

class FakeAmqp : public sdk::AmqpConnection {
 public:
  bool isClosed() const override { return closed; }
  sdk::Error close() override {
    closed = true;
    return {};
  }
  sdk::Error publish(std::string_view exchange, std::string_view routingKey,
                     std::string_view body) override {
    std::lock_guard lk(mu);
    if (closed) return sdk::Error("amqp: connection is closed");
    sent.push_back({std::string(exchange) + "|" + std::string(routingKey), std::string(body)});
    return {};
  }

  std::mutex mu;
  bool closed = false;
  std::vector<Published> sent;
};

}  // namespace sdtest
