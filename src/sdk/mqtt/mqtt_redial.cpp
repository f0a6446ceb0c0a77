// A client that outlives its broker: one session at a time, replaced by a
// new one whenever it is lost. Publishers take the current session under a
// short lock and use it without; a session being replaced stays alive
// until its last publisher lets go of it, and fails its publishes once lost.

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "sdk/core/mutex.h"
#include "sdk/core/redial.h"
#include "sdk/mqtt/mqtt_client.h"

namespace sdk {
namespace {

class RedialingMqtt final : public MqttClient {
 public:
  RedialingMqtt(MqttOptions opts, LostHandler onLost, std::function<void()> onBack,
                Redialer::Pacing pacing)
      : opts_(std::move(opts)),
        onLost_(std::move(onLost)),
        onBack_(std::move(onBack)),
        redialer_([this] { return dialOnce(); }, pacing) {
    opts_.failAfterLoss = true;
  }

  ~RedialingMqtt() override {
    redialer_.stop();
    std::shared_ptr<MqttClient> last;
    {
      MutexLock lk(mu_);
      last = std::move(current_);
    }
  }
  RedialingMqtt(const RedialingMqtt&) = delete;
  RedialingMqtt& operator=(const RedialingMqtt&) = delete;

  void start() {
    Error first;
    const bool up = dial(first);
    if (!up && onLost_) onLost_(first);
    // Without its thread the client cannot come back; the first dial
    // stands, and a loss later is final.
    (void)redialer_.start(!up);
  }

  Error publish(std::string_view topic, std::string_view payload) override {
    std::shared_ptr<MqttClient> c = current();
    return c ? c->publish(topic, payload) : Error(ErrorCode::NotConnected, "Not Connected");
  }

  std::size_t publishBatch(PublishBatch& batch, Error& err) override {
    std::shared_ptr<MqttClient> c = current();
    if (c) return c->publishBatch(batch, err);
    err = Error(ErrorCode::NotConnected, "Not Connected");
    return 0;
  }

  // A batch is awaited on the session it went to, which stays alive till
  // then: a session dialed since knows nothing of it.
  std::size_t sendBatch(PublishBatch& batch, Error& err) override {
    std::shared_ptr<MqttClient> c = current();
    if (!c) {
      err = Error(ErrorCode::NotConnected, "Not Connected");
      return 0;
    }
    const std::size_t n = c->sendBatch(batch, err);
    MutexLock lk(mu_);
    sentTo_.emplace_back(&batch, std::move(c));
    return n;
  }

  std::size_t awaitBatch(PublishBatch& batch, Error& err) override {
    std::shared_ptr<MqttClient> c;
    {
      MutexLock lk(mu_);
      auto it = std::find_if(sentTo_.begin(), sentTo_.end(),
                             [&](const auto& s) { return s.first == &batch; });
      if (it == sentTo_.end()) return MqttClient::awaitBatch(batch, err);
      c = std::move(it->second);
      sentTo_.erase(it);
    }
    return c->awaitBatch(batch, err);
  }

  // The shutdown does not wait for a dial in hand: a session it makes is
  // let go at once.
  void disconnect(int quiesceMs) override {
    redialer_.requestStop();
    if (std::shared_ptr<MqttClient> c = current()) c->disconnect(quiesceMs);
  }

  bool isConnected() const override {
    std::shared_ptr<MqttClient> c = current();
    return c && c->isConnected();
  }

  int batchQos() const override { return opts_.qos; }

 private:
  std::shared_ptr<MqttClient> current() const EXCLUDES(mu_) {
    MutexLock lk(mu_);
    return current_;
  }

  bool dialOnce() {
    Error ignored;  // the loss was told; failed redials are not
    return dial(ignored);
  }

  bool dial(Error& err) EXCLUDES(mu_) {
    std::uint64_t gen = 0;
    {
      MutexLock lk(mu_);
      gen = ++generation_;
    }
    Result<std::unique_ptr<MqttClient>> r =
        MqttClient::connect(opts_, [this, gen](const Error& e) { lostFrom(gen, e); });
    if (r.err) {
      err = r.err;
      return false;
    }
    std::shared_ptr<MqttClient> fresh(std::move(r.value));
    if (redialer_.stopping()) {
      fresh->disconnect(0);
      return true;
    }
    std::shared_ptr<MqttClient> old;
    {
      MutexLock lk(mu_);
      old = std::move(current_);
      current_ = fresh;
      up_ = true;
      // Lost between its CONNACK and now: the handler saw no current session.
      if (!fresh->isConnected()) up_ = false;
    }
    if (!fresh->isConnected()) return false;
    if (everUp_ && onBack_) onBack_();
    everUp_ = true;
    return true;
  }

  // From a session's own lost thread.
  void lostFrom(std::uint64_t gen, const Error& e) EXCLUDES(mu_) {
    {
      MutexLock lk(mu_);
      if (gen != generation_ || !up_) return;
      up_ = false;
    }
    if (onLost_) onLost_(e);
    redialer_.lost();
  }

  MqttOptions opts_;
  LostHandler onLost_;
  std::function<void()> onBack_;
  mutable Mutex mu_;
  std::shared_ptr<MqttClient> current_ GUARDED_BY(mu_);
  // Batches sent and not yet awaited, with the session each went to.
  std::vector<std::pair<PublishBatch*, std::shared_ptr<MqttClient>>> sentTo_ GUARDED_BY(mu_);
  std::uint64_t generation_ GUARDED_BY(mu_) = 0;  // of the session dialed last
  bool up_ GUARDED_BY(mu_) = false;
  bool everUp_ = false;  // only the redial thread (and start, before it) touch it
  Redialer redialer_;
};

}  // namespace

std::unique_ptr<MqttClient> MqttClient::redialing(const MqttOptions& opts, LostHandler onLost,
                                                  std::function<void()> onBack,
                                                  std::chrono::milliseconds firstPause,
                                                  std::chrono::milliseconds maxPause) {
  auto c = std::make_unique<RedialingMqtt>(opts, std::move(onLost), std::move(onBack),
                                           Redialer::Pacing{firstPause, maxPause});
  c->start();
  return c;
}

}  // namespace sdk
