#include "service/batch.h"

#include <cmath>
#include <cstdio>
#include <utility>

#include "sdk/core/console.h"
#include "service/pipeline.h"

namespace service {

// ---- Chan2Tag ----

const ChanTags* Chan2Tag::find(std::int64_t chan) const {
  if (chan < 1 || chan > kMaxChannel) return nullptr;
  const ChanTags& list = byChan_[static_cast<std::size_t>(chan)];
  return list.tags.empty() ? nullptr : &list;
}

void Chan2Tag::add(std::int64_t chan, const models::Tag& tag) {
  if (chan < 1 || chan > kMaxChannel) return;
  ChanTags& list = byChan_[static_cast<std::size_t>(chan)];
  if (list.tags.empty()) {
    list.freqScale = tag.FreqScale;
    ++count_;
  }
  auto rec = std::make_shared<const models::TagRecord>(tag);
  sdk::Value value = sdk::Value::makeRecord(rec);
  list.tags.push_back(ChanTag{std::move(rec), std::move(value)});
}

std::string Chan2Tag::dump() const {
  std::string out = "map[";
  bool first = true;
  for (std::int64_t ch = 1; ch <= kMaxChannel; ++ch) {
    const ChanTags* list = find(ch);
    if (list == nullptr) continue;
    if (!first) out.push_back(' ');
    first = false;
    out.append(std::to_string(ch)).append(":[");
    for (std::size_t i = 0; i < list->tags.size(); ++i) {
      const models::Tag& t = list->tags[i].rec->tag();
      if (i > 0) out.push_back(' ');
      out.append("{id:").append(t.ID).append(" freqScale:");
      out.append(std::to_string(t.FreqScale)).push_back('}');
    }
    out.push_back(']');
  }
  out.push_back(']');
  return out;
}

// ---- step arithmetic ----

std::optional<std::int64_t> deltaNanoOf(float minInterval) {
  // Negative and NaN intervals are refused by the same test.
  if (!(minInterval >= 0.0f) || !std::isfinite(minInterval)) return std::nullopt;
  // volatile keeps the product a rounded 32-bit float, whatever the optimiser does.
  volatile float product = minInterval * 1e9f;
  float p = product;
  // 2^63 is exactly representable; anything at or above it does not fit.
  if (!(p < 9223372036854775808.0f)) return std::nullopt;
  return static_cast<std::int64_t>(p);
}

std::optional<std::int64_t> spanOf(std::int64_t pkgs, std::int64_t freqScale) {
  std::int64_t span = 0;
  if (__builtin_mul_overflow(pkgs, freqScale, &span)) return std::nullopt;
  if (span > kMaxBatchSteps) return std::nullopt;
  return span;
}

// ---- the sender ----

namespace {

// A packet that takes part in the batch, with its channel's tags.
struct Part {
  const VData* packet;
  const ChanTags* tags;
};

}  // namespace

void pipeline::batchSend(Clock::time_point ts, std::vector<VData> data) {
  if (data.empty()) return;
  float minInterval = 100;
  for (const VData& p : data) {
    if (minInterval > p.interval) minInterval = p.interval;
  }

  const VData& last = data.back();
  const ChanTags* lastTags = chan2tag_.find(last.ChanNum);
  if (lastTags == nullptr) return;
  std::optional<std::int64_t> span = spanOf(last.pkgs, lastTags->freqScale);
  if (!span) {
    sdk::console::warn("batch too long, send nothing: pkgs=", last.pkgs,
                       "freqScale=", lastTags->freqScale, "uid:", device_.Uid);
    return;
  }
  const std::int64_t batchLength = *span;
  if (batchLength <= 0) return;
  std::optional<std::int64_t> delta = deltaNanoOf(minInterval);
  if (!delta) {
    sdk::console::warn("invalid batch interval, send nothing: interval=",
                       std::to_string(minInterval), "uid:", device_.Uid);
    return;
  }
  const std::int64_t deltaNano = *delta;

  std::vector<Part> parts;
  parts.reserve(data.size());
  std::size_t maxFields = 0;
  for (const VData& p : data) {
    const ChanTags* tags = chan2tag_.find(p.ChanNum);
    if (tags == nullptr || tags->freqScale <= 0) continue;
    std::optional<std::int64_t> s = spanOf(p.pkgs, tags->freqScale);
    if (!s || *s != batchLength || p.data.size() < static_cast<std::size_t>(p.pkgs)) continue;
    parts.push_back(Part{&p, tags});
    maxFields += tags->tags.size();
  }

  sdk::Point point;
  point.Uid = device_.Uid;
  point.ModelId = device_.DeviceConfig.Settings.ModelID;
  point.NodeId = device_.Id;
  point.Fields.reserve(maxFields);
  const std::int64_t tsNanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(ts.time_since_epoch()).count();

  for (std::int64_t i = 0; i < batchLength; ++i) {
    if (sender_.abandoned()) return;
    point.Fields.clear();
    for (const Part& part : parts) {
      const std::int64_t f = part.tags->freqScale;
      if (i % f != 0) continue;
      const float sample = part.packet->data[static_cast<std::size_t>(i / f)];
      for (const ChanTag& t : part.tags->tags) {
        point.Fields.push_back(sdk::Field{t.value, sdk::Value::makeFloat32(sample)});
      }
    }
    if (point.Fields.empty()) {
      sdk::console::warn("send nothing");
      continue;
    }
    point.UnixTime = (tsNanos - (batchLength - i) * deltaNano) / 1'000'000;
    if (sdk::Error err = app_.WritePoints(point)) {
      bump(counters_.writeFailures);
      sdk::console::warn("write point failed: ", err);
    } else {
      bump(counters_.pointsWritten);
    }
  }
  bump(counters_.batchesSent);
}

// ---- BatchQueue ----

std::size_t bytesOf(const Batch& b) {
  std::size_t n = sizeof(Batch);
  for (const VData& v : b.data) n += sizeof(VData) + v.data.size() * sizeof(float);
  return n;
}

BatchQueue::BatchQueue(std::size_t capacity, std::size_t maxBytes, Sender send)
    : capacity_(capacity > 0 ? capacity : 1), maxBytes_(maxBytes), send_(std::move(send)) {}

BatchQueue::~BatchQueue() {
  abandon();
  join();
}

std::size_t BatchQueue::push(Batch batch) {
  std::size_t dropped = 0;
  {
    std::lock_guard lk(mu_);
    if (abandoned_.load(std::memory_order_relaxed) || finished_) return 0;
    const std::size_t bytes = bytesOf(batch);
    while (!waiting_.empty() &&
           (waiting_.size() >= capacity_ || waitingBytes_ + bytes > maxBytes_)) {
      waitingBytes_ -= waiting_.front().bytes;
      waiting_.pop_front();
      ++dropped;
    }
    waitingBytes_ += bytes;
    waiting_.push_back(Waiting{std::move(batch), bytes});
    if (!worker_.joinable()) {
      running_ = true;
      worker_ = std::thread([this] { loop(); });
    }
  }
  cv_.notify_one();
  return dropped;
}

void BatchQueue::loop() {
  for (;;) {
    Batch b;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] {
        return abandoned_.load(std::memory_order_relaxed) || finished_ || !waiting_.empty();
      });
      if (abandoned_.load(std::memory_order_relaxed) || waiting_.empty()) {
        running_ = false;
        return;
      }
      b = std::move(waiting_.front().batch);
      waitingBytes_ -= waiting_.front().bytes;
      waiting_.pop_front();
    }
    send_(std::move(b));
  }
}

void BatchQueue::finish() {
  {
    std::lock_guard lk(mu_);
    finished_ = true;
  }
  cv_.notify_all();
}

void BatchQueue::abandon() {
  std::deque<Waiting> drop;
  {
    std::lock_guard lk(mu_);
    abandoned_.store(true, std::memory_order_relaxed);
    drop.swap(waiting_);
    waitingBytes_ = 0;
  }
  cv_.notify_all();
}

bool BatchQueue::abandoned() const {
  return abandoned_.load(std::memory_order_relaxed);
}

void BatchQueue::join() {
  if (worker_.joinable()) worker_.join();
}

bool BatchQueue::done() const {
  std::lock_guard lk(mu_);
  return !running_;
}

}  // namespace service
