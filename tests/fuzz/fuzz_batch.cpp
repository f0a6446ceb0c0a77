// Sequences of station datagrams through the batch path, as one device's
// read loop and sender take them: the device's channel window and tags (any
// channel, any FreqScale) through the configuration check, then datagrams
// (any channel, 0 to 1024 samples, any interval) parsed, gathered by the
// Batcher, planned and written. The step arithmetic must neither overflow
// nor reach past a packet's samples (the sanitizers watch), and what comes
// out keeps the batch rules.
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "models/models.h"
#include "sdk/core/app.h"
#include "sdk/core/console.h"
#include "service/batch.h"
#include "service/data.h"
#include "service/device_log.h"
#include "service/sender.h"
#include "service/tag_check.h"

namespace {

// Takes every point; counts them and checks each carries fields.
class CountingApp final : public sdk::App {
 public:
  sdk::Converted ConvertValue(const sdk::Value&, const sdk::Value&) override { return {}; }
  void LogDebug(const std::string&, const sdk::Value&) override {}
  void LogError(const std::string&, const sdk::Value&) override {}
  void LogInfo(const std::string&, const sdk::Value&) override {}
  void LogWarn(const std::string&, const sdk::Value&) override {}
  [[noreturn]] void Start(sdk::Driver&, const std::vector<sdk::Handler*>&) override {
    std::abort();
  }
  sdk::Error WritePoints(const sdk::Point& point) override {
    if (point.Fields.empty()) std::abort();
    ++points;
    return {};
  }
  std::uint64_t points = 0;
};

constexpr int kMaxTags = 12;
constexpr int kMaxDatagrams = 64;
// A batch of up to a million steps takes a good part of a second to write
// under the sanitizers; longer ones are planned and their stamp arithmetic
// checked, but only shorter ones written, so the search keeps its pace.
constexpr std::int64_t kMaxWrittenSteps = std::int64_t{1} << 14;

std::int64_t freqScale(FuzzedDataProvider& in) {
  return in.ConsumeBool() ? in.ConsumeIntegralInRange<std::int64_t>(-2, 1100)
                          : in.ConsumeIntegral<std::int64_t>();
}

models::Device device(FuzzedDataProvider& in) {
  models::Device d;
  d.Id = "dev";
  d.Uid = "uid";
  d.DeviceConfig.Settings.Channels = in.ConsumeIntegralInRange<std::int64_t>(0, 16);
  d.DeviceConfig.Settings.StartChannel = in.ConsumeIntegralInRange<std::int64_t>(0, 16);
  const int tags = in.ConsumeIntegralInRange(0, kMaxTags);
  for (int k = 0; k < tags; ++k) {
    models::Tag t;
    t.ID = "t" + std::to_string(k);
    t.Num = in.ConsumeIntegralInRange<std::int64_t>(-1, 17);
    t.FreqScale = freqScale(in);
    d.DeviceConfig.Tags.push_back(t);
  }
  return d;
}

// One data datagram as a station sends it.
std::string datagram(FuzzedDataProvider& in) {
  service::VData v;
  v.ChanNum = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint32_t>(0, 17)
                               : in.ConsumeIntegral<std::uint32_t>();
  v.interval = std::bit_cast<float>(in.ConsumeIntegral<std::uint32_t>());
  const auto samples = in.ConsumeIntegralInRange<std::size_t>(0, service::kMaxPkgs);
  v.data.resize(samples);
  for (std::size_t k = 0; k < samples; ++k) v.data[k] = static_cast<float>(k);
  return service::encodeVData(v);
}

// The rules every batch handed on keeps: each packet with its channel's
// tags, no channel without tags.
void checkBatch(const service::Batch& b, const service::TagTable& table) {
  if (b.data.empty() || b.tags.size() != b.data.size()) std::abort();
  for (std::size_t k = 0; k < b.data.size(); ++k) {
    if (b.tags[k] == nullptr || b.tags[k] != table.find(b.data[k].ChanNum)) std::abort();
  }
}

void checkPlan(const service::BatchPlan& plan, const service::Batch& b) {
  if (plan.refused) return;
  if (plan.batchLength <= 0 || plan.batchLength > service::kMaxBatchSteps) std::abort();
  if (plan.deltaNano < 0) std::abort();
  // The sender stamps the first step this far back from the batch time.
  std::int64_t back = 0;
  if (__builtin_mul_overflow(plan.batchLength, plan.deltaNano, &back)) std::abort();
  for (const service::PlanPart& part : plan.parts) {
    const std::int64_t f = part.tags->freqScale;
    if (f <= 0 || part.packet->pkgs * f != plan.batchLength) std::abort();
    if (part.packet->data.size() < static_cast<std::size_t>(part.packet->pkgs)) std::abort();
  }
  if (plan.parts.size() > b.data.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The refusals' and the sender's warnings would only slow the search.
  sdk::console::setThreshold(sdk::console::Level::Panic);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  CountingApp app;
  const models::Device d = device(in);
  service::DeviceLog log(app, d.Uid);
  service::AcceptedTags accepted;
  if (service::acceptTags(d, log, accepted)) return 0;
  service::SenderCounters counters;
  service::Sender sender({d.Uid, "model", d.Id, log.uidProblem().empty()}, app, counters);
  service::Batcher batcher(accepted.table, accepted.maxChanNum);

  service::VData packet;
  std::vector<service::Batch> ready;
  for (int n = 0; n < kMaxDatagrams && in.remaining_bytes() > 0; ++n) {
    const std::string bytes = datagram(in);
    if (service::parseVData(bytes, packet)) std::abort();  // what a station sends parses
    ready.clear();
    (void)batcher.add(packet, ready);
    if (batcher.pending() > service::Batcher::kMaxRounds * service::TagTable::kMaxChannel) {
      std::abort();
    }
    for (const service::Batch& b : ready) {
      checkBatch(b, accepted.table);
      const service::BatchPlan plan = service::planBatch(b, d.Uid);
      checkPlan(plan, b);
      if (!plan.refused && plan.batchLength > kMaxWrittenSteps) continue;
      const std::uint64_t before = app.points;
      sender.send(b, {});
      if (app.points - before > static_cast<std::uint64_t>(plan.refused ? 0 : plan.batchLength)) {
        std::abort();
      }
    }
  }
  return 0;
}
