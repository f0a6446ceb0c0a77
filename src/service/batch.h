#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "models/models.h"
#include "sdk/core/value.h"
#include "service/data.h"

// The batch sender's inputs: the accepted tags per station channel, one
// complete batch of packets, and the queue that carries batches from a
// pipeline's read loop to its sender thread.
namespace service {

using Clock = std::chrono::system_clock;

// One accepted tag. The record is shared by every point that carries the
// tag, so publishing a sample copies a pointer, not the tag.
struct ChanTag {
  std::shared_ptr<const models::TagRecord> rec;
  sdk::Value value;  // the record as the point's field tag
};

// The tags of one channel, in the order they were accepted. All share one
// FreqScale.
struct ChanTags {
  std::int64_t freqScale = 0;
  std::vector<ChanTag> tags;
};

// The accepted tags by station channel. Windows lie within 1..16, so a
// fixed table replaces a search on every packet.
class Chan2Tag {
 public:
  static constexpr std::int64_t kMaxChannel = 16;

  const ChanTags* find(std::int64_t chan) const;
  // Appends the tag to the channel's list (a new list when there is none).
  void add(std::int64_t chan, const models::Tag& tag);
  // The number of channels that have tags.
  std::size_t size() const { return count_; }
  // A readable one-line form for the debug console.
  std::string dump() const;

 private:
  std::array<ChanTags, kMaxChannel + 1> byChan_{};
  std::size_t count_ = 0;
};

// A complete batch: its packets in arrival order and the wall-clock time
// taken when its first packet had been parsed.
struct Batch {
  Clock::time_point ts{};
  std::vector<VData> data;
};

// A batch covers at most this many base steps (1024 samples times a
// FreqScale of 1024); a longer one is refused rather than sent for hours.
inline constexpr std::int64_t kMaxBatchSteps = 1024 * 1024;

// The base step length in nanoseconds, computed in 32-bit float arithmetic
// as the station's own clocks are, then truncated. Empty when the interval
// is negative, not finite, or its product is beyond the 64-bit range.
std::optional<std::int64_t> deltaNanoOf(float minInterval);

// The number of base steps of a packet: pkgs x freqScale, empty when the
// product overflows or exceeds kMaxBatchSteps.
std::optional<std::int64_t> spanOf(std::int64_t pkgs, std::int64_t freqScale);

// The memory a batch holds while it waits, for the queue's byte bound.
std::size_t bytesOf(const Batch& b);

// Carries complete batches from the read loop to one sender thread. The
// read loop never waits for the sender: when more than `capacity` batches,
// or more than `maxBytes` of them, are waiting, the oldest are dropped (the
// newest batch is always kept). The thread starts with the first
// batch and ends once finish() has been called and the queue is drained,
// or at once after abandon() (the batch being sent still completes).
class BatchQueue {
 public:
  using Sender = std::function<void(Batch&&)>;

  BatchQueue(std::size_t capacity, std::size_t maxBytes, Sender send);
  ~BatchQueue();
  BatchQueue(const BatchQueue&) = delete;
  BatchQueue& operator=(const BatchQueue&) = delete;

  // Queues a batch; returns how many waiting batches were dropped for it.
  std::size_t push(Batch batch);
  // No more batches will come; the thread sends what waits and ends.
  void finish();
  // Drops what waits and ends the thread after the batch in hand.
  void abandon();
  bool abandoned() const;
  // Waits for the thread (if any) to end; call after finish() or abandon(),
  // never while another thread may push.
  void join();
  // True when no thread runs or it has ended.
  bool done() const;

 private:
  void loop();

  const std::size_t capacity_;
  const std::size_t maxBytes_;
  Sender send_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  struct Waiting {
    Batch batch;
    std::size_t bytes;  // bytesOf(batch), taken once on the way in
  };
  std::deque<Waiting> waiting_;
  std::size_t waitingBytes_ = 0;
  bool finished_ = false;
  std::atomic<bool> abandoned_{false};  // read by the sender on every step
  bool running_ = false;                // the thread is between start and end
  std::thread worker_;
};

}  // namespace service
