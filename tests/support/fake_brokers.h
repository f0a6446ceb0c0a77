#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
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
  // Records each packet as topic and payload. With `failAfter` set, the
  // packets after that many fail with a write error, which loses the
  // connection: later packets are then done without being sent.
  std::size_t publishPackets(std::span<const std::string_view> packets, sdk::Error& err) override {
    std::lock_guard lk(mu);
    err = {};
    ++calls;
    if (lost) return packets.size();
    if (!connected) {
      err = sdk::Error("Not Connected");
      return 0;
    }
    std::size_t n = 0;
    for (std::string_view p : packets) {
      if (failAfter && *failAfter == 0) {
        err = sdk::Error("write: broken pipe");
        lost = true;
        return n;
      }
      if (failAfter) --*failAfter;
      sent.push_back(decode(p));
      ++n;
    }
    return n;
  }
  void disconnect(int) override { connected = false; }
  bool isConnected() const override { return connected; }

  // A QoS 0 PUBLISH as framed by mqtt_packet.h, read back.
  static Published decode(std::string_view p) {
    std::size_t i = 1;
    while (i < p.size() && (static_cast<unsigned char>(p[i]) & 0x80)) ++i;
    ++i;
    std::size_t len =
        (static_cast<unsigned char>(p[i]) << 8) | static_cast<unsigned char>(p[i + 1]);
    return {std::string(p.substr(i + 2, len)), std::string(p.substr(i + 2 + len))};
  }

  std::mutex mu;
  bool connected = true;
  bool lost = false;
  std::optional<std::size_t> failAfter;
  std::size_t calls = 0;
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
