#include "service/sender.h"

#include <chrono>
#include <string>
#include <utility>

#include "sdk/core/console.h"
#include "sdk/core/topic.h"

namespace service {

namespace {

void bump(std::atomic<std::uint64_t>& c) {
  c.fetch_add(1, std::memory_order_relaxed);
}

BatchPlan refuse(std::string why) {
  BatchPlan plan;
  plan.refused = true;
  plan.refusal = std::move(why);
  return plan;
}

}  // namespace

BatchPlan planBatch(const Chan2Tag& chan2tag, const std::vector<VData>& data,
                    const std::string& uid) {
  if (data.empty()) return refuse("");
  float minInterval = 100;
  for (const VData& p : data) {
    if (minInterval > p.interval) minInterval = p.interval;
  }

  const VData& last = data.back();
  const ChanTags* lastTags = chan2tag.find(last.ChanNum);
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
  for (const VData& p : data) {
    const ChanTags* tags = chan2tag.find(p.ChanNum);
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

Sender::Sender(const Chan2Tag& chan2tag, PointIdentity identity, sdk::App& app,
               SenderCounters& counters, std::function<bool()> abandoned)
    : chan2tag_(chan2tag),
      identity_(std::move(identity)),
      uidUnpublishable_(!sdk::topic::uidProblem(identity_.uid).empty()),
      app_(app),
      counters_(counters),
      abandoned_(std::move(abandoned)) {}

void Sender::send(Clock::time_point ts, const std::vector<VData>& data) {
  BatchPlan plan = planBatch(chan2tag_, data, identity_.uid);
  if (plan.refused) {
    if (!plan.refusal.empty()) warnings_.warn("batch refused", plan.refusal);
    return;
  }
  writeSteps(plan, ts);
}

void Sender::writeSteps(const BatchPlan& plan, Clock::time_point ts) {
  sdk::Point point;
  point.Uid = identity_.uid;
  point.ModelId = identity_.modelId;
  point.NodeId = identity_.nodeId;
  point.Fields.reserve(plan.maxFields);
  const std::int64_t tsNanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(ts.time_since_epoch()).count();

  for (std::int64_t i = 0; i < plan.batchLength; ++i) {
    if (abandoned_ && abandoned_()) return;
    point.Fields.clear();
    for (const PlanPart& part : plan.parts) {
      const std::int64_t f = part.tags->freqScale;
      if (i % f != 0) continue;
      const float sample = part.packet->data[static_cast<std::size_t>(i / f)];
      for (const ChanTag& t : part.tags->tags) {
        point.Fields.push_back(sdk::Field{t.value, sdk::Value::makeFloat32(sample)});
      }
    }
    if (point.Fields.empty()) {
      warnings_.warn("send nothing", "send nothing");
      continue;
    }
    point.UnixTime = (tsNanos - (plan.batchLength - i) * plan.deltaNano) / 1'000'000;
    if (sdk::Error err = app_.WritePoints(point)) {
      bump(counters_.writeFailures);
      if (!uidUnpublishable_) warnings_.warn("write point failed", "write point failed: ", err);
    } else {
      bump(counters_.pointsWritten);
    }
  }
  bump(counters_.batchesSent);
}

}  // namespace service
