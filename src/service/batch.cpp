/*
 * Gathers parsed packets into batches, tying each packet to the tags of its channel, and works out
 * step lengths and counts. The tag table comes first: the batcher looks up a packet's channel
 * there, keeps the packet and a pointer to the tags side by side, and moves finished batches into
 * the caller's vector. Those pointers lead into the table, so it must outlive both the batcher and
 * the batches. Nothing here takes a lock, so use from several threads needs one outside.
 */
#include "service/batch.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <utility>

#include "sdk/core/console.h"

namespace service {

// ---- TagTable ----

const ChanTags* TagTable::find(std::int64_t chan) const {
  if (chan < 1 || chan > kMaxChannel) return nullptr;
  const ChanTags& list = byChan_[static_cast<std::size_t>(chan)];
  // A non-null result therefore has at least one tag, and its channel is a valid index for the
  // batcher's bitsets.
  return list.tags.empty() ? nullptr : &list;
}

void TagTable::add(std::int64_t chan, const models::Tag& tag) {
  if (chan < 1 || chan > kMaxChannel) return;
  ChanTags& list = byChan_[static_cast<std::size_t>(chan)];
  if (list.tags.empty()) {
    // Taken from the channel's first tag; later tags are appended without a comparison, so the
    // caller must pass ones with the same FreqScale.
    list.freqScale = tag.FreqScale;
    ++count_;
  }
  auto rec = std::make_shared<const models::TagRecord>(tag);
  sdk::Value value = sdk::Value::makeRecord(rec);
  list.tags.push_back(
      ChanTag{std::move(rec), std::move(value), std::make_shared<sdk::status::Trend>()});
}

// Two tagged channels print as map[1:[{id:a freqScale:1}] 3:[{id:b freqScale:2}]], in channel
// order.
std::string TagTable::dump() const {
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
  // Truncates toward zero: 0.5 gives 500000000, while 1e-10 gives 0 rather than an empty result.
  return static_cast<std::int64_t>(p);
}

std::optional<std::int64_t> spanOf(std::int64_t pkgs, std::int64_t freqScale) {
  std::int64_t span = 0;
  // Overflow is tested before the limit, since a wrapped product could pass for a small one. 1024
  // x 1024 is just accepted, 1025 x 1024 is not.
  if (__builtin_mul_overflow(pkgs, freqScale, &span)) return std::nullopt;
  if (span > kMaxBatchSteps) return std::nullopt;
  return span;
}

// ---- memory of a batch ----

std::size_t bytesOf(const Batch& b) {
  // One pointer to its tags per packet.
  std::size_t n = sizeof(Batch) + b.tags.size() * sizeof(void*);
  for (const VData& v : b.data) n += sizeof(VData) + v.data.size() * sizeof(float);
  return n;
}

Batch batchOf(const TagTable& table, Clock::time_point ts, std::vector<VData> data) {
  Batch b;
  b.ts = ts;
  b.tags.reserve(data.size());
  for (const VData& v : data) b.tags.push_back(table.find(v.ChanNum));
  b.data = std::move(data);
  return b;
}

// ---- Batcher ----

Batcher::Batcher(const TagTable& table, std::int64_t maxChanNum)
    : table_(table), maxChanNum_(maxChanNum) {}

bool Batcher::add(VData& packet, std::vector<Batch>& out) {
  // Until a packet joins, each call renews the time, so packets without tags don't age the batch.
  if (batch_.data.empty()) batch_.ts = Clock::now();
  const std::int64_t chan = packet.ChanNum;
  bool atBound = false;
  if (const ChanTags* tags = table_.find(chan); tags != nullptr) {
    const auto bit = static_cast<std::size_t>(chan);
    if (round_.test(bit)) {
      // This packet begins a new round.
      if (rounds_.size() + 1 >= kMaxRounds) {
        // Empties the open batch, so the packet in hand becomes the first of a new one and needs a
        // fresh time.
        handOnRounds(out);
        atBound = true;
        batch_.ts = Clock::now();
      } else {
        // The index is where this packet is about to land: for channels 1, 2, 1 the third packet
        // starts a round at index 2.
        rounds_.push_back(RoundStart{batch_.data.size(), Clock::now()});
        round_.reset();
      }
    }
    round_.set(bit);
    joined_.set(bit);
    batch_.data.push_back(std::move(packet));
    batch_.tags.push_back(tags);
  }
  // The highest channel closes the batch even when it has no tags and did not join.
  const bool complete = joined_.count() == table_.size() || chan == maxChanNum_;
  if (complete) {
    if (!batch_.data.empty()) out.push_back(std::move(batch_));
    reset();
  }
  return atBound;
}

void Batcher::reset() {
  batch_ = Batch{};
  joined_.reset();
  round_.reset();
  rounds_.clear();
}

void Batcher::handOnRounds(std::vector<Batch>& out) {
  // Worked out before reset() clears joined_; reset() leaves missing_ alone, so missing() can
  // still be read after add() returns true.
  missing_.reset();
  for (std::int64_t ch = 1; ch <= TagTable::kMaxChannel; ++ch) {
    const auto bit = static_cast<std::size_t>(ch);
    if (table_.find(ch) != nullptr && !joined_.test(bit)) missing_.set(bit);
  }
  std::vector<VData>& all = batch_.data;
  std::size_t from = 0;
  Clock::time_point ts = batch_.ts;
  // Runs once more than rounds_ has entries, as the first round has none. Starts at 3 and 5 with 7
  // packets give [0,3), [3,5) and [5,7).
  for (std::size_t r = 0; r <= rounds_.size(); ++r) {
    const std::size_t to = r < rounds_.size() ? rounds_[r].index : all.size();
    Batch b;
    b.ts = ts;
    const auto first = static_cast<std::ptrdiff_t>(from);
    const auto last = static_cast<std::ptrdiff_t>(to);
    b.data.assign(std::make_move_iterator(all.begin() + first),
                  std::make_move_iterator(all.begin() + last));
    b.tags.assign(batch_.tags.begin() + first, batch_.tags.begin() + last);
    out.push_back(std::move(b));
    if (r < rounds_.size()) ts = rounds_[r].ts;
    from = to;
  }
  reset();
}

std::vector<std::int64_t> Batcher::missing() const {
  std::vector<std::int64_t> out;
  for (std::int64_t ch = 1; ch <= TagTable::kMaxChannel; ++ch) {
    if (missing_.test(static_cast<std::size_t>(ch))) out.push_back(ch);
  }
  return out;
}

}  // namespace service
