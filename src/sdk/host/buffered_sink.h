#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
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
  // Records sent together while draining. Two batches are in flight at a
  // time, the next sent while the last is acknowledged, so that the QoS 1
  // window (or the AMQP confirms) never runs dry; a batch is a write's
  // worth of packets, several windows' worth.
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

  // A segment in the drainer's hands: its bytes, where reading stands, the
  // records read and not yet sent (those of a failed send come back), and
  // how many of its sends are in flight.
  struct Taken {
    buffer::Segment segment;
    std::unique_ptr<buffer::SegmentReader> reader;
    std::deque<buffer::Record> unsent;
    std::size_t flying = 0;
  };
  // A resend begun and not yet ended: the records it carries, and the
  // text of the packed ones, which the broker's sink may read until the
  // resend is ended.
  struct Flight {
    Taken* from = nullptr;
    std::vector<buffer::Record> records;
    std::string text;
  };

  // Sends what the buffer holds as far as it goes and ends one send in
  // flight; false when there is nothing to send or a broker failed.
  bool drainStep();
  // The oldest segment with records to send, taking the next from the
  // store when those in hand have none; null when there is none.
  Taken* nextToSend();
  void releaseSent();
  // Begins a resend of the data records at the front of `t`; none when
  // every one of them was unreadable (skipped and counted).
  void beginFlight(Taken& t);
  // The flight's messages, its packed bodies unpacked into its text; false
  // for one that cannot be (then it is not sent).
  bool addMessage(Flight& f, const buffer::Record& r, std::vector<std::size_t>& ends);
  // A flight ended: its text kept for the next.
  void retire(Flight& f);
  // Ends the oldest flight; false when the broker did not take all of it
  // (then every flight is ended and its records are to be sent again).
  bool endFlight();
  void endAll();
  bool sendLogs(Taken& t);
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

  // The drainer's own: the segments in hand, oldest first (at most one
  // more than can be in flight), and the sends in flight, oldest first.
  std::deque<std::unique_ptr<Taken>> taken_;
  std::deque<Flight> flights_;
  std::vector<std::string> spareTexts_;
};

}  // namespace sdk
