#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/amqp/amqp_client.h"
#include "sdk/mqtt/mqtt_client.h"
#include "sdk/mqtt/mqtt_packet.h"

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
    if (!connected) return sdk::Error(sdk::ErrorCode::NotConnected, "Not Connected");
    sent.push_back({std::string(topic), std::string(payload)});
    return {};
  }
  // Records each packet as topic and payload. With `failAfter` set, the
  // packets after that many fail with a write error, which loses the
  // connection: as with the real session, it is then not connected and
  // later packets fail, until the test sets `lost` back to false.
  std::size_t publishBatch(sdk::PublishBatch& batch, sdk::Error& err) override {
    std::lock_guard lk(mu);
    err = {};
    ++calls;
    std::size_t n = 0;
    if (!connected || lost) {
      err = sdk::Error(sdk::ErrorCode::NotConnected, "Not Connected");
      return 0;
    }
    for (; n < batch.size(); ++n) {
      if (failAfter && *failAfter == 0) {
        err = sdk::Error("write: broken pipe");
        lost = true;
        return n;
      }
      if (failAfter) --*failAfter;
      sent.push_back(decode(batch.packet(n)));
      batch.markDone(n);
    }
    return n;
  }
  void disconnect(int) override { connected = false; }
  bool isConnected() const override { return connected && !lost; }

  // A PUBLISH read back by the client's own packet reader.
  static Published decode(std::string_view bytes) {
    sdk::mqtt::Reader r(bytes.size() + 1);
    r.feed(bytes);
    sdk::mqtt::Packet p;
    if (r.next(p) != sdk::mqtt::Reader::Status::Packet || p.type != sdk::mqtt::kPublish) {
      return {"<malformed: " + r.error() + ">", std::string(bytes)};
    }
    return {std::string(p.topic), std::string(p.payload)};
  }

  std::mutex mu;
  std::atomic<bool> connected{true};  // read by threads of the code under test
  std::atomic<bool> lost{false};  // set by a failed write; read by threads of the code under test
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
