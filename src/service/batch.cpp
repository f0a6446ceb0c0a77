#include "service/batch.h"

#include <cmath>
#include <cstdio>
#include <utility>

#include "sdk/core/console.h"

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

// ---- memory of a batch ----

std::size_t bytesOf(const Batch& b) {
  std::size_t n = sizeof(Batch);
  for (const VData& v : b.data) n += sizeof(VData) + v.data.size() * sizeof(float);
  return n;
}

// ---- Batcher ----

Batcher::Batcher(const Chan2Tag& chan2tag, std::int64_t maxChanNum)
    : chan2tag_(chan2tag), maxChanNum_(maxChanNum) {}

std::optional<Batch> Batcher::add(VData& packet) {
  if (batch_.data.empty()) batch_.ts = Clock::now();
  std::int64_t chan = packet.ChanNum;
  if (chan2tag_.find(chan) != nullptr) {
    joined_.set(static_cast<std::size_t>(chan));
    batch_.data.push_back(std::move(packet));
  }
  bool complete = joined_.count() == chan2tag_.size() || chan == maxChanNum_;
  if (!complete) return std::nullopt;
  joined_.reset();
  if (batch_.data.empty()) return std::nullopt;
  std::optional<Batch> out(std::move(batch_));
  batch_ = Batch{};
  return out;
}

}  // namespace service
