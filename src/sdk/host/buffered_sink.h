#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdk/buffer/store.h"
#include "sdk/core/mutex.h"
#include "sdk/mqtt/mqtt_client.h"
#include "sdk/publish/data_sink.h"

namespace sdk {

struct BufferOptions {
  // What was appended reaches the disk at least this often.
  std::chrono::milliseconds syncEvery{1000};
  // How long the sender waits for a broker before looking again; a broker
  // that comes back wakes it at once.
  std::chrono::milliseconds recheck{1000};
  // Records sent together while draining. At QoS 1 a batch waits for its
  // last acknowledgement before the next goes: several windows' worth (256
  // in flight) keep the window sliding; one window's worth drained at a
  // sixth of the rate (5,600 against 34,000 points a second at the rated
  // load).
  std::size_t drainBatch = 2048;
};

// The data sink with an on-disk buffer in front of the broker's: points the
// broker cannot take now go to disk, and so does every point while the
// disk holds any, so that each device's points reach the broker in order.
// A thread of its own sends the buffer oldest first whenever the brokers
// are there; another syncs the disk at least once a second. Platform log
// messages go the same way (to the MQTT client `logs`).
class BufferedSink final : public DataSink {
 public:
  // Starts the threads over an open store. `inner` and `logs` must
  // outlive the sink.
  static Result<std::unique_ptr<BufferedSink>> open(DataSink& inner, MqttClient* logs,
                                                    std::unique_ptr<buffer::Store> store,
                                                    BufferOptions opts);
  ~BufferedSink() override;
  BufferedSink(const BufferedSink&) = delete;
  BufferedSink& operator=(const BufferedSink&) = delete;

  Error write(const Point& point, bool* refused) override;
  BatchOutcome writeBatch(std::span<const Point> points, std::span<Error> errors) override;
  std::size_t resend(std::span<const EncodedPoint> messages, Error& err) override {
    return inner_.resend(messages, err);
  }
  bool up() const override { return inner_.up(); }

  // A platform log message: published, or kept when the broker cannot take
  // it now or the buffer holds anything.
  void sendLog(const std::string& topic, const std::string& payload);
  // A broker is back: send the buffer now.
  void wake() EXCLUDES(mu_);
  // Ends both threads, syncs what is gathered.
  void stop() EXCLUDES(mu_);
  // Writes and syncs what was gathered since (the senders' last points at
  // shutdown).
  Error flush() { return store_->sync(); }

  buffer::StoreStats stats() const { return store_->stats(); }
  std::uint64_t replayedPoints() const { return replayed_.load(std::memory_order_relaxed); }
  // The buffer's lines of /metrics.
  void renderMetrics(std::string& out) const;
  // Whole seconds since the oldest message held was made; 0 when empty.
  static std::uint64_t oldestAgeSeconds(const buffer::StoreStats& s);

 private:
  BufferedSink(DataSink& inner, MqttClient* logs, BufferOptions opts,
               std::unique_ptr<buffer::Store> store);
  Error startThreads();
  void syncLoop() EXCLUDES(mu_);
  void drainLoop() EXCLUDES(mu_);
  // Sends what is left of the segment in hand; false when a broker failed.
  bool drainSegment() EXCLUDES(mu_);
  bool sendGroup(std::vector<buffer::Record>& group);
  void keep(std::span<const buffer::Record> records);
  bool waitFor(std::chrono::milliseconds d) EXCLUDES(mu_);

  DataSink& inner_;
  MqttClient* logs_;
  const BufferOptions opts_;
  std::unique_ptr<buffer::Store> store_;
  std::atomic<std::uint64_t> replayed_{0};

  Mutex mu_;
  CondVar cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool woken_ GUARDED_BY(mu_) = false;
  std::thread syncer_;
  std::thread drainer_;

  // The drainer's own: the segment in hand and where sending stands.
  buffer::Segment segment_;
  std::unique_ptr<buffer::SegmentReader> reader_;
  std::vector<buffer::Record> group_;  // read, not yet taken by a broker
};

}  // namespace sdk
