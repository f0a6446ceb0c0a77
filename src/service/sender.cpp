#include "service/sender.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include "sdk/core/console.h"

namespace service {

namespace {

// Compares addresses, not contents: equal records stored apart count as different, which costs
// collect a tag copy but never leaves a wrong tag.
bool sameRecord(const sdk::Value& a, const sdk::Value& b) {
  return a.kind() == sdk::Kind::Record && b.kind() == sdk::Kind::Record &&
         &a.asRecord() == &b.asRecord();
}

void bump(std::atomic<std::uint64_t>& c) {
  c.fetch_add(1, std::memory_order_relaxed);
}

// No step is longer than this (the shortest interval of a batch is sought
// from here), and a batch has at most kMaxBatchSteps steps: stamping the
// steps back from the batch time stays far inside the 64-bit nanosecond
// range. It is also what a batch falls back to when no packet gives a
// usable interval (every one 100 s or more, or not a number), so such a
// batch still gets one point per 100 s step instead of none.
constexpr float kLongestInterval = 100;
static_assert(kMaxBatchSteps * std::int64_t{100'000'000'000} <
              std::numeric_limits<std::int64_t>::max() / 8);

BatchPlan refuse(std::string why) {
  BatchPlan plan;
  plan.refused = true;
  plan.refusal = std::move(why);
  return plan;
}

}  // namespace

BatchPlan planBatch(const Batch& batch, const std::string& uid) {
  const std::vector<VData>& data = batch.data;
  if (data.empty() || batch.tags.size() != data.size()) return refuse("");
  float minInterval = kLongestInterval;
  for (const VData& p : data) {
    if (minInterval > p.interval) minInterval = p.interval;
  }

  const VData& last = data.back();
  const ChanTags* lastTags = batch.tags.back();
  if (lastTags == nullptr) return refuse("");
  std::optional<std::int64_t> span = spanOf(last.pkgs, lastTags->freqScale);
  if (!span) {
    return refuse(sdk::console::join("batch too long, send nothing: pkgs=", last.pkgs,
                                     "freqScale=", lastTags->freqScale, "uid:", uid));
  }
  if (*span <= 0) return refuse("");
  std::optional<std::int64_t> delta = deltaNanoOf(minInterval);
  if (!delta) {
    return refuse(sdk::console::join("invalid batch interval, send nothing: interval=",
                                     std::to_string(minInterval), "uid:", uid));
  }

  BatchPlan plan;
  plan.batchLength = *span;
  plan.deltaNano = *delta;
  plan.parts.reserve(data.size());
  for (std::size_t k = 0; k < data.size(); ++k) {
    const VData& p = data[k];
    const ChanTags* tags = batch.tags[k];
    if (tags == nullptr || tags->freqScale <= 0) continue;
    std::optional<std::int64_t> s = spanOf(p.pkgs, tags->freqScale);
    if (!s || *s != plan.batchLength || p.data.size() < static_cast<std::size_t>(p.pkgs)) {
      continue;
    }
    plan.parts.push_back(PlanPart{&p, tags});
    plan.maxFields += tags->tags.size();
  }
  return plan;
}

Sender::Sender(PointIdentity identity, sdk::App& app, SenderCounters& counters)
    : identity_(std::move(identity)), app_(app), counters_(counters) {}

void Sender::send(const Batch& batch, std::stop_token stop) {
  BatchPlan plan = planBatch(batch, identity_.uid);
  if (plan.refused) {
    if (!plan.refusal.empty()) warnings_.warn("batch refused", plan.refusal);
    return;
  }
  writeSteps(plan, batch.ts, stop);
  noteTrends(plan);
}

void Sender::noteTrends(const BatchPlan& plan) {
  if (plan.parts.empty()) return;
  const std::int64_t second = sdk::status::steadySecond();
  for (const PlanPart& part : plan.parts) {
    const float last = part.packet->data[static_cast<std::size_t>(part.packet->pkgs - 1)];
    for (const ChanTag& t : part.tags->tags) {
      if (t.trend) t.trend->store(last, second);
    }
  }
}

// The steps go to the host kPointsPerWrite at a time, so that their
// messages can share one write; each point keeps its own result.
void Sender::writeSteps(const BatchPlan& plan, Clock::time_point ts, const std::stop_token& stop) {
  std::vector<sdk::Point> points(static_cast<std::size_t>(
      std::min<std::int64_t>(plan.batchLength, static_cast<std::int64_t>(kPointsPerWrite))));
  for (sdk::Point& p : points) {
    p.Uid = identity_.uid;
    p.ModelId = identity_.modelId;
    p.NodeId = identity_.nodeId;
    p.Fields.reserve(plan.maxFields);
  }
  std::vector<sdk::Error> errors(points.size());
  const std::int64_t tsNanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(ts.time_since_epoch()).count();

  std::int64_t i = 0;
  while (i < plan.batchLength) {
    if (stop.stop_requested()) return;
    std::size_t n = 0;
    for (; i < plan.batchLength && n < points.size(); ++i) {
      sdk::Point& point = points[n];
      if (!collect(plan, i, point.Fields)) {
        warnings_.warn("send nothing", "send nothing");
        continue;
      }
      point.UnixTime = (tsNanos - (plan.batchLength - i) * plan.deltaNano) / 1'000'000;
      ++n;
    }
    if (n == 0) continue;
    app_.WritePointBatch(std::span<const sdk::Point>(points.data(), n),
                         std::span<sdk::Error>(errors.data(), n), ts);
    for (std::size_t k = 0; k < n; ++k) report(errors[k]);
  }
  bump(counters_.batchesSent);
}

// A field keeps its tag from one step to the next while the tag is the same
// record, and only its value is written: a copy of the tag costs two atomic
// counts, twice per field and step. A held tag keeps its record alive, so
// the same address is the same record.
bool Sender::collect(const BatchPlan& plan, std::int64_t i, std::vector<sdk::Field>& fields) {
  std::size_t k = 0;
  for (const PlanPart& part : plan.parts) {
    // Most channels run at the base rate: no division (two per channel and
    // step otherwise, a good part of the sender's time).
    const std::int64_t f = part.tags->freqScale;
    std::int64_t at = i;
    if (f != 1) {
      if (i % f != 0) continue;
      at = i / f;
    }
    const float sample = part.packet->data[static_cast<std::size_t>(at)];
    for (const ChanTag& t : part.tags->tags) {
      if (k == fields.size()) {
        fields.push_back(sdk::Field{t.value, sdk::Value::makeFloat32(sample)});
      } else {
        sdk::Field& field = fields[k];
        if (!sameRecord(field.Tag, t.value)) field.Tag = t.value;
        field.Value = sdk::Value::makeFloat32(sample);
      }
      ++k;
    }
  }
  fields.resize(k);
  return k != 0;
}

void Sender::report(const sdk::Error& err) {
  if (err) {
    bump(counters_.writeFailures);
    if (identity_.uidPublishable) warnings_.warn("write point failed", "write point failed: ", err);
  } else {
    bump(counters_.pointsWritten);
  }
}

}  // namespace service
