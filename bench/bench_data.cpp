/*
 * Times decoding and encoding of one channel packet of 1024 samples. Both parse benchmarks build
 * the same datagram before the timed loop and differ only in whether the output packet outlives an
 * iteration, so the gap between their times shows what reuse saves. The encode benchmark measures
 * the opposite direction on a constant signal, with a new string for each pass.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "service/data.h"

namespace {

// The largest data datagram a station sends: 1024 samples of one channel.
std::string fullDatagram() {
  service::VData v;
  v.ChanNum = 3;
  v.interval = 0.001f;
  for (int i = 0; i < 1024; ++i) v.data.push_back(static_cast<float>(i) * 0.25f);
  return service::encodeVData(v);
}

void BM_ParseVData(benchmark::State& state) {
  const std::string datagram = fullDatagram();
  service::VData out;  // reused as the read loop does
  for (auto _ : state) {
    sdk::Error err = service::parseVData(datagram, out);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(out.data.data());
  }
  state.SetItemsProcessed(state.iterations());
  // The size is cast so that the product stays in the signed 64-bit type the counter takes.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(datagram.size()));
  // 1024 matches the sample count in fullDatagram; change both together.
  state.counters["samples/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1024,
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseVData);

// A fresh packet per datagram: the cost when nothing is reused.
void BM_ParseVDataFresh(benchmark::State& state) {
  const std::string datagram = fullDatagram();
  for (auto _ : state) {
    service::VData out;
    sdk::Error err = service::parseVData(datagram, out);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(out.data.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseVDataFresh);

void BM_EncodeVData(benchmark::State& state) {
  service::VData v;
  v.data.assign(1024, 1.5f);
  for (auto _ : state) {
    std::string d = service::encodeVData(v);
    benchmark::DoNotOptimize(d.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeVData);

}  // namespace

BENCHMARK_MAIN();
