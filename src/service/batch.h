#pragma once

#include <array>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "models/models.h"
#include "sdk/core/status.h"
#include "sdk/core/value.h"
#include "service/data.h"

// What the batch sender works from: the accepted tags per station channel,
// the batches the read loop gathers, and the step arithmetic.
namespace service {

using Clock = std::chrono::system_clock;

// One accepted tag. The record is shared by every point that carries the
// tag, so publishing a sample copies a pointer, not the tag.
struct ChanTag {
  std::shared_ptr<const models::TagRecord> rec;
  sdk::Value value;  // the record as the point's field tag
  // Its latest sample and a minute of history, for the status page.
  std::shared_ptr<sdk::status::Trend> trend;
};

// The tags of one channel, in the order they were accepted. All share one
// FreqScale.
struct ChanTags {
  std::int64_t freqScale = 0;
  std::vector<ChanTag> tags;
};

// The accepted tags by station channel. Windows lie within 1..16, so a
// fixed table replaces a search on every packet.
class TagTable {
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
  // Each packet's channel's tags, looked up once as it joined: tags[i] are
  // data[i]'s (nullptr: the channel has none). They point into the table
  // the batch was gathered with.
  std::vector<const ChanTags*> tags{};
};

// `data` as a batch gathered with `table`, each packet with its channel's
// tags; for callers that assemble a batch themselves.
Batch batchOf(const TagTable& table, Clock::time_point ts, std::vector<VData> data);

// Where complete batches go, on the thread that sends them.
class BatchSink {
 public:
  virtual ~BatchSink() = default;
  // `stop` is requested when what waits is abandoned: a long batch ends
  // early.
  virtual void send(const Batch& batch, std::stop_token stop) = 0;
};

// A batch covers at most this many base steps (1024 samples times a
// FreqScale of 1024); a longer one is refused rather than sent for hours.
inline constexpr std::int64_t kMaxBatchSteps = std::int64_t{1024} * 1024;

// The base step length in nanoseconds, computed in 32-bit float arithmetic
// as the station's own clocks are, then truncated. Empty when the interval
// is negative, not finite, or its product is beyond the 64-bit range.
std::optional<std::int64_t> deltaNanoOf(float minInterval);

// The number of base steps of a packet: pkgs x freqScale, empty when the
// product overflows or exceeds kMaxBatchSteps.
std::optional<std::int64_t> spanOf(std::int64_t pkgs, std::int64_t freqScale);

// The memory a batch holds while it waits, for the queue's byte bound.
std::size_t bytesOf(const Batch& b);

// Gathers parsed packets into batches. A packet joins when its channel has
// tags; the batch is complete when every tagged channel has joined or a
// packet of the highest channel in use arrives.
//
// A tagged channel that never comes (a station serving fewer channels than
// the tags name) would keep a batch open for ever. So the open batch is
// bounded by rounds: a round begins with each packet whose channel has
// already joined it. When a packet would begin one round more than
// kMaxRounds, each round gathered so far is handed on as a batch of its
// own, stamped with the time its first packet was parsed, just as it would
// have been had it completed.
class Batcher {
 public:
  // A complete batch is one round, two when a channel repeats.
  static constexpr std::size_t kMaxRounds = 8;

  using Channels = std::bitset<TagTable::kMaxChannel + 1>;

  Batcher(const TagTable& table, std::int64_t maxChanNum);

  // Takes the packet (moved from when it joins) and appends to `out` what
  // it hands on: the batch the packet completes, when it holds packets (a
  // completed empty batch just starts the next one), or the rounds of an
  // open batch at its bound. Returns true in the latter case.
  bool add(VData& packet, std::vector<Batch>& out);

  std::size_t pending() const { return batch_.data.size(); }
  // The tagged channels that had not joined when the bound was last met.
  std::vector<std::int64_t> missing() const;

 private:
  struct RoundStart {
    std::size_t index;  // of its first packet in the batch
    Clock::time_point ts;
  };
  void handOnRounds(std::vector<Batch>& out);
  void reset();

  const TagTable& table_;
  std::int64_t maxChanNum_;
  Batch batch_;
  Channels joined_;                 // channels in the batch
  Channels round_;                  // channels in its latest round
  std::vector<RoundStart> rounds_;  // the rounds after the first
  Channels missing_;
};

}  // namespace service
