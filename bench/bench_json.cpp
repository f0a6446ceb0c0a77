// JSON number text: the cost of appending the values of a point, 16 per
// point as the station driver publishes them, and of time stamps. Column
// per_value is the time per appended value.
//
//   build/bench/bench_json [--benchmark_min_time=1]

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sdk/core/json.h"

namespace {

constexpr std::size_t kFieldsPerPoint = 16;
constexpr std::size_t kSamples = 4096;

// Sine samples of 16 channels with different amplitudes, measured as 32-bit
// floats and widened to 64 bits on their way to the writer.
std::vector<double> sineSamples() {
  std::vector<double> v;
  v.reserve(kSamples);
  for (std::size_t i = 0; i < kSamples; ++i) {
    const std::size_t ch = i % kFieldsPerPoint;
    const double amplitude = 0.5 + static_cast<double>(ch) * 7.25;
    const std::size_t step = i / kFieldsPerPoint;  // one point per millisecond
    const double t = static_cast<double>(step) * 0.001;
    v.push_back(static_cast<float>(
        amplitude * std::sin(6.283185307179586 * 50.0 * t + static_cast<double>(ch))));
  }
  return v;
}

// Counters and states: whole numbers well inside the exact range.
std::vector<double> wholeSamples() {
  std::vector<double> v;
  v.reserve(kSamples);
  for (std::size_t i = 0; i < kSamples; ++i) v.push_back(static_cast<double>((i * 37) % 100000));
  return v;
}

void setCounters(benchmark::State& state) {
  const std::int64_t values = state.iterations() * static_cast<std::int64_t>(kFieldsPerPoint);
  state.SetItemsProcessed(values);
  state.counters["per_value"] = benchmark::Counter(
      static_cast<double>(values), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One point's worth of values per iteration, into a reused buffer as the
// publisher's encoder does.
template <class T>
void appendPoints(benchmark::State& state, const std::vector<T>& samples,
                  sdk::Error (*append)(std::string&, T)) {
  std::string out;
  out.reserve(1024);
  std::size_t at = 0;
  for (auto _ : state) {
    out.clear();
    for (std::size_t i = 0; i < kFieldsPerPoint; ++i) {
      sdk::Error err = append(out, samples[at + i]);
      benchmark::DoNotOptimize(err);
      out += ',';
    }
    at = (at + kFieldsPerPoint) % samples.size();
    benchmark::DoNotOptimize(out.data());
  }
  setCounters(state);
}

void BM_AppendFloat64Sine(benchmark::State& state) {
  appendPoints(state, sineSamples(), sdk::json::appendFloat64);
}
BENCHMARK(BM_AppendFloat64Sine);

void BM_AppendFloat64Whole(benchmark::State& state) {
  appendPoints(state, wholeSamples(), sdk::json::appendFloat64);
}
BENCHMARK(BM_AppendFloat64Whole);

// Values of every magnitude, both layouts: the slow paths stay in view.
void BM_AppendFloat64Mixed(benchmark::State& state) {
  std::vector<double> v = sineSamples();
  for (std::size_t i = 0; i < v.size(); ++i) {
    v[i] *= std::pow(10.0, static_cast<double>(static_cast<int>(i % 41) - 20));
  }
  appendPoints(state, v, sdk::json::appendFloat64);
}
BENCHMARK(BM_AppendFloat64Mixed);

void BM_AppendFloat32Sine(benchmark::State& state) {
  const std::vector<double> wide = sineSamples();
  const std::vector<float> samples(wide.begin(), wide.end());
  appendPoints(state, samples, sdk::json::appendFloat32);
}
BENCHMARK(BM_AppendFloat32Sine);

// Time stamps: 13-digit milliseconds, one per point.
void BM_AppendTimeStamps(benchmark::State& state) {
  std::string out;
  out.reserve(1024);
  std::int64_t t = 1797316278718;
  for (auto _ : state) {
    out.clear();
    for (std::size_t i = 0; i < kFieldsPerPoint; ++i) {
      sdk::json::appendInt(out, t++);
      out += ',';
    }
    benchmark::DoNotOptimize(out.data());
  }
  setCounters(state);
}
BENCHMARK(BM_AppendTimeStamps);

}  // namespace

BENCHMARK_MAIN();
