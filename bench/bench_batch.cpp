// The batch sender's own cost: one complete batch of 16 channels with 1024
// samples each turned into points and handed to an App that does nothing.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "models/models.h"
#include "sdk/core/app.h"
#include "service/batch.h"
#include "service/sender.h"

namespace {

class NoopApp final : public sdk::App {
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
    benchmark::DoNotOptimize(point.Fields.data());
    return {};
  }
};

constexpr int kChannels = 16;
constexpr int kSamples = 1024;

service::TagTable tags(int freqScale) {
  service::TagTable table;
  for (int ch = 1; ch <= kChannels; ++ch) {
    models::Tag t;
    t.ID = "tag-" + std::to_string(ch);
    t.Num = ch;
    t.FreqScale = freqScale;
    table.add(ch, t);
  }
  return table;
}

std::vector<service::VData> batch(int samples) {
  std::vector<service::VData> out;
  for (int ch = 1; ch <= kChannels; ++ch) {
    service::VData v;
    v.ChanNum = ch;
    v.pkgs = samples;
    v.interval = 0.001f;
    for (int k = 0; k < samples; ++k) v.data.push_back(static_cast<float>(k) * 0.5f);
    out.push_back(std::move(v));
  }
  return out;
}

// Arg: FreqScale of every tag (1: a point per sample step).
void BM_BatchSend(benchmark::State& state) {
  const int freqScale = static_cast<int>(state.range(0));
  NoopApp app;
  const service::TagTable table = tags(freqScale);
  service::SenderCounters counters;
  service::Sender sender({"uid-1", "model-1", "dev-1"}, app, counters);
  const service::Batch b = service::batchOf(table, service::Clock::now(), batch(kSamples));
  for (auto _ : state) sender.send(b, {});
  const double batches = static_cast<double>(state.iterations());
  state.counters["points/s"] = benchmark::Counter(
      static_cast<double>(counters.pointsWritten.load()), benchmark::Counter::kIsRate);
  state.counters["samples/s"] =
      benchmark::Counter(batches * kChannels * kSamples, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BatchSend)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
