#include "support/mqtt_collector.h"

#include <mosquitto.h>

#include <unistd.h>

#include <atomic>
#include <stdexcept>

namespace sdtest {
using namespace std::chrono_literals;

MqttCollector::MqttCollector(int port, const std::vector<std::string>& filters, bool durable) {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
  static std::atomic<int> serial{0};
  // The process id and the serial number keep collectors apart, within one process and across
  // several: a broker drops an older connection when a second client comes with the same id.
  const std::string id =
      "sdtest-collector-" + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1));
  // A session that is to be kept needs an id the broker can know again. Without one the library
  // makes up a random id, which it allows only with a clean session.
  mosq_ = durable ? mosquitto_new(id.c_str(), false, this) : mosquitto_new(nullptr, true, this);
  if (!mosq_) throw std::runtime_error("mosquitto_new failed");
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_message_callback_set(mosq_, &MqttCollector::onMessage);
  mosquitto_subscribe_callback_set(mosq_, &MqttCollector::onSubscribe);
  int rc = mosquitto_connect(mosq_, "127.0.0.1", port, 60);
  // The callbacks are set before the network thread starts, so no acknowledgement can arrive
  // unseen.
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_start(mosq_);
  for (const std::string& f : filters) {
    if (rc == MOSQ_ERR_SUCCESS)
      rc = mosquitto_subscribe(mosq_, nullptr, f.c_str(), durable ? 1 : 0);
  }
  std::unique_lock lock(mu_);
  const int want = static_cast<int>(filters.size());
  // An earlier failure skips the wait. Otherwise two filters, for example, need acked_ to reach 2
  // within 10 s.
  if (rc != MOSQ_ERR_SUCCESS || !cv_.wait_for(lock, 10s, [&] { return acked_ >= want; })) {
    // The network thread may be waiting for mu_ in a callback, and close() joins that thread, so
    // the lock has to go first. The destructor does not run when a constructor throws, hence the
    // explicit close().
    lock.unlock();
    close();
    throw std::runtime_error(std::string("collector failed: ") + mosquitto_strerror(rc));
  }
}

MqttCollector::~MqttCollector() {
  close();
}

// The thread must have ended before the client it works on is destroyed. Clearing mosq_ makes a
// second call do nothing.
void MqttCollector::close() {
  if (!mosq_) return;
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, true);
  mosquitto_destroy(mosq_);
  mosq_ = nullptr;
}

void MqttCollector::onMessage(mosquitto*, void* self, const mosquitto_message* m) {
  auto* c = static_cast<MqttCollector*>(self);
  // The payload is copied by its length, as it may contain zero bytes. The library frees the
  // message after the callback.
  ReceivedMessage r{
      m->topic,
      std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen)),
      std::chrono::system_clock::now()};
  {
    std::lock_guard lock(c->mu_);
    // The index is taken before the append: with 3 messages stored, the new one gets index 3. This
    // line also has to read r.topic before r is moved from.
    c->byTopic_[r.topic].push_back(c->messages_.size());
    c->messages_.push_back(std::move(r));
  }
  c->cv_.notify_all();
}

void MqttCollector::onSubscribe(mosquitto*, void* self, int, int, const int*) {
  auto* c = static_cast<MqttCollector*>(self);
  {
    std::lock_guard lock(c->mu_);
    ++c->acked_;
  }
  c->cv_.notify_all();
}

std::vector<ReceivedMessage> MqttCollector::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

std::vector<ReceivedMessage> MqttCollector::on(const std::string& topic) const {
  std::lock_guard lock(mu_);
  std::vector<ReceivedMessage> out;
  auto it = byTopic_.find(topic);
  if (it == byTopic_.end()) return out;
  out.reserve(it->second.size());
  for (std::size_t i : it->second) out.push_back(messages_[i]);
  return out;
}

std::size_t MqttCollector::count(const std::string& topic) const {
  std::lock_guard lock(mu_);
  auto it = byTopic_.find(topic);
  return it == byTopic_.end() ? 0 : it->second.size();
}

std::size_t MqttCollector::total() const {
  std::lock_guard lock(mu_);
  return messages_.size();
}

bool MqttCollector::waitForCount(const std::string& topic, std::size_t n, Millis bound) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] {
    auto it = byTopic_.find(topic);
    return it != byTopic_.end() && it->second.size() >= n;
  });
}

std::optional<ReceivedMessage> MqttCollector::waitForPayload(const std::string& topic,
                                                             const std::string& needle,
                                                             Millis bound, std::size_t from) const {
  std::unique_lock lock(mu_);
  std::optional<ReceivedMessage> found;
  std::size_t next = from;  // scanned up to here: each message is looked at once
  cv_.wait_for(lock, bound, [&] {
    auto it = byTopic_.find(topic);
    if (it == byTopic_.end()) return false;
    for (; next < it->second.size(); ++next) {
      const ReceivedMessage& m = messages_[it->second[next]];
      if (m.payload.find(needle) != std::string::npos) {
        // A copy, since a later append may move the elements of messages_ once the lock is
        // released.
        found = m;
        return true;
      }
    }
    return false;
  });
  return found;
}

// The predicate must not call the collector's own methods: they lock mu_ again, which this thread
// already holds.
bool MqttCollector::waitUntil(const std::function<bool(const std::vector<ReceivedMessage>&)>& pred,
                              Millis bound) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] { return pred(messages_); });
}

std::vector<ReceivedMessage> MqttCollector::waitFor(std::size_t n, Millis bound) const {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, bound, [&] { return messages_.size() >= n; });
  return messages_;
}

}  // namespace sdtest
