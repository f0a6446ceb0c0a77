#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace sdtest {

using Millis = std::chrono::milliseconds;

// One message as the collector received it.
struct ReceivedMessage {
  std::string topic;
  std::string payload;
  std::chrono::system_clock::time_point at;  // wall clock at arrival
};

// Subscribes to several filters on its own connection and keeps every
// message, with waits on counts and contents. Waits never poll: the
// message callback wakes them.
class MqttCollector {
 public:
  // Returns once every subscription is acknowledged; throws when not.
  // With `durable`, the session outlives the connection (a fixed client id,
  // no clean session, QoS 1 subscriptions): a broker that keeps sessions
  // queues what comes while the collector is away, and the collector dials
  // again on its own.
  MqttCollector(int port, const std::vector<std::string>& filters, bool durable = false);
  ~MqttCollector();
  MqttCollector(const MqttCollector&) = delete;
  MqttCollector& operator=(const MqttCollector&) = delete;

  std::vector<ReceivedMessage> messages() const;
  // The messages on exactly `topic`, in arrival order.
  std::vector<ReceivedMessage> on(const std::string& topic) const;
  std::size_t count(const std::string& topic) const;
  std::size_t total() const;
  // Waits until at least `n` messages have come in all, or the bound
  // passes; returns every message so far.
  std::vector<ReceivedMessage> waitFor(std::size_t n, Millis bound) const;

  // At least `n` messages on `topic` in all.
  bool waitForCount(const std::string& topic, std::size_t n, Millis bound) const;
  // The first message on `topic` from position `from` on (an index into
  // on(topic)) whose payload contains `needle`.
  std::optional<ReceivedMessage> waitForPayload(const std::string& topic, const std::string& needle,
                                                Millis bound, std::size_t from = 0) const;
  // A wait on any condition of the messages; `pred` runs under the lock at
  // each arrival, so keep it cheap.
  bool waitUntil(const std::function<bool(const std::vector<ReceivedMessage>&)>& pred,
                 Millis bound) const;

 private:
  static void onMessage(mosquitto*, void* self, const mosquitto_message* m);
  static void onSubscribe(mosquitto*, void* self, int mid, int qos, const int* granted);
  void close();

  mosquitto* mosq_ = nullptr;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int acked_ = 0;
  std::vector<ReceivedMessage> messages_;
  std::map<std::string, std::vector<std::size_t>> byTopic_;  // indexes into messages_
};

}  // namespace sdtest
