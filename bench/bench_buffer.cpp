// What a data point costs the on-disk buffer: the bytes its record takes
// and the time to write its message as text, to pack it, and to unpack it
// back to the text when it is sent. The point is the end-to-end bench's:
// device "dev0" of model "bench", tags ch01..ch16 (or ch01..ch02), a new
// 32-bit float sine sample in every field of every point.
//
//   build/bench/bench_buffer [--benchmark_min_time=2]
//
// Columns: items_per_second is points a second on one thread; disk_bytes is
// a record's bytes in a segment (head, uid and body).

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "sdk/buffer/segment.h"
#include "sdk/publish/packed_point.h"
#include "sdk/publish/publish.h"

namespace {

using sdk::Value;

// A tag of the station driver's own kind: its id read without a look-up.
class PlainTag final : public sdk::Record {
 public:
  explicit PlainTag(int channel) : id_((channel < 10 ? "ch0" : "ch") + std::to_string(channel)) {}
  sdk::Error appendJson(std::string& out) const override {
    out += "{\"id\":\"" + id_ + "\"}";
    return {};
  }
  const std::string* plainTagId() const override { return &id_; }

 private:
  std::string id_;
};

// Points of `fields` fields, their samples changing point after point.
class Points {
 public:
  explicit Points(int fields) : p_{"dev0", "bench", "dev0", {}, 1797316278718} {
    for (int c = 1; c <= fields; ++c) {
      p_.Fields.push_back(
          {Value::makeRecord(std::make_shared<PlainTag>(c)), Value::makeFloat32(0)});
    }
    samples_.resize(static_cast<std::size_t>(fields) * 4096);
    for (std::size_t i = 0; i < samples_.size(); ++i) {
      samples_[i] = static_cast<float>(std::sin(static_cast<double>(i) * 0.01));
    }
  }
  const sdk::Point& next() {
    for (sdk::Field& f : p_.Fields) f.Value = Value::makeFloat32(samples_[at_++]);
    at_ %= samples_.size();
    ++p_.UnixTime;
    return p_;
  }

 private:
  sdk::Point p_;
  std::vector<float> samples_;
  std::size_t at_ = 0;
};

void setDiskBytes(benchmark::State& state, const std::string& body, std::size_t bodies) {
  const std::size_t record =
      sdk::buffer::kRecordHead + sdk::buffer::kPayloadHead + std::string_view("dev0").size();
  state.counters["disk_bytes"] =
      static_cast<double>(record) + static_cast<double>(body.size()) / static_cast<double>(bodies);
  state.SetItemsProcessed(state.iterations());
}

void BM_Text(benchmark::State& state) {
  Points points(static_cast<int>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    if (out.size() > (1u << 20)) out.clear();
    benchmark::DoNotOptimize(sdk::appendPoint(points.next(), out));
  }
  out.clear();
  for (int i = 0; i < 4096; ++i) (void)sdk::appendPoint(points.next(), out);
  setDiskBytes(state, out, 4096);
}
BENCHMARK(BM_Text)->Arg(2)->Arg(16);

void BM_Pack(benchmark::State& state) {
  Points points(static_cast<int>(state.range(0)));
  std::string out;
  bool packed = false;
  for (auto _ : state) {
    if (out.size() > (1u << 20)) out.clear();
    benchmark::DoNotOptimize(sdk::appendPackedPoint(points.next(), out, packed));
  }
  out.clear();
  for (int i = 0; i < 4096; ++i) (void)sdk::appendPackedPoint(points.next(), out, packed);
  if (!packed) state.SkipWithError("the point was not packed");
  setDiskBytes(state, out, 4096);
}
BENCHMARK(BM_Pack)->Arg(2)->Arg(16);

void BM_Unpack(benchmark::State& state) {
  Points points(static_cast<int>(state.range(0)));
  std::vector<std::string> packed(4096);
  bool isPacked = false;
  for (std::string& p : packed) (void)sdk::appendPackedPoint(points.next(), p, isPacked);
  std::string out;
  std::size_t i = 0;
  for (auto _ : state) {
    if (out.size() > (1u << 20)) out.clear();
    benchmark::DoNotOptimize(sdk::unpackPoint(packed[i], out));
    i = (i + 1) % packed.size();
  }
  std::string all;
  for (const std::string& p : packed) all += p;
  setDiskBytes(state, all, packed.size());
}
BENCHMARK(BM_Unpack)->Arg(2)->Arg(16);

}  // namespace

BENCHMARK_MAIN();
