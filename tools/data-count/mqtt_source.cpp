// The MQTT side of data-count: one libmosquitto connection on the caller's
// thread, subscribed to the data topic filter and, optionally, to one of the
// broker's $SYS counters.

#include <mosquitto.h>

#include <charconv>
#include <string_view>

#include "source.h"

namespace datacount {
namespace {

class MqttSource final : public Source {
 public:
  explicit MqttSource(const MqttSourceOptions& o) : o_(o) {}
  ~MqttSource() override {
    if (m_) mosquitto_destroy(m_);
    mosquitto_lib_cleanup();
  }

  sdk::Error open() {
    mosquitto_lib_init();
    m_ = mosquitto_new(nullptr, true, this);
    if (!m_) return sdk::Error("mosquitto_new failed");
    mosquitto_message_callback_set(m_, &MqttSource::onMessage);
    int rc = mosquitto_connect(m_, o_.host.c_str(), o_.port, 60);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_subscribe(m_, nullptr, o_.topic.c_str(), 0);
    if (rc == MOSQ_ERR_SUCCESS && !o_.brokerCounter.empty()) {
      rc = mosquitto_subscribe(m_, nullptr, o_.brokerCounter.c_str(), 0);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
      return sdk::Error("cannot subscribe at " + o_.host + ":" + std::to_string(o_.port) + ": " +
                        mosquitto_strerror(rc));
    }
    return {};
  }

  sdk::Error poll(int timeoutMs, Tally& tally) override {
    tally_ = &tally;
    int rc = mosquitto_loop(m_, timeoutMs, 1);
    tally_ = nullptr;
    if (rc != MOSQ_ERR_SUCCESS)
      return sdk::Error(std::string("connection lost: ") + mosquitto_strerror(rc));
    return {};
  }

 private:
  static void onMessage(mosquitto*, void* self, const mosquitto_message* m) {
    static_cast<MqttSource*>(self)->take(m);
  }

  void take(const mosquitto_message* m) {
    if (!tally_) return;
    std::string_view topic(m->topic);
    std::string_view payload(static_cast<const char*>(m->payload),
                             static_cast<std::size_t>(m->payloadlen));
    if (!o_.brokerCounter.empty() && topic == o_.brokerCounter) {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(payload.data(), payload.data() + payload.size(), n);
      if (ec == std::errc()) tally_->setBrokerCount(n, nowMs());
      return;
    }
    tally_->add(topic, payload, nowMs());
  }

  MqttSourceOptions o_;
  mosquitto* m_ = nullptr;
  Tally* tally_ = nullptr;  // set for the duration of poll()
};

}  // namespace

sdk::Result<std::unique_ptr<Source>> openMqtt(const MqttSourceOptions& o) {
  auto s = std::make_unique<MqttSource>(o);
  if (sdk::Error e = s->open()) return {nullptr, e};
  return {std::move(s), {}};
}

}  // namespace datacount
