#include "sdk/core/status.h"

#include <cmath>

#include "sdk/core/source_registry.h"

namespace sdk::status {
namespace {

SourceRegistry<Source>& registry() {
  static SourceRegistry<Source> r;
  return r;
}

constexpr auto kRelaxed = std::memory_order_relaxed;

std::size_t slotOf(std::int64_t second) {
  return static_cast<std::size_t>(second % static_cast<std::int64_t>(kTrendSeconds));
}

}  // namespace

std::int64_t steadySecond() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Trend::Trend() {
  for (auto& s : seconds_) s.store(-1, kRelaxed);
}

void Trend::store(float value, std::int64_t second) {
  latest_.store(value, kRelaxed);
  hasLatest_.store(true, std::memory_order_release);
  if (second < 0 || !std::isfinite(value)) return;
  std::size_t slot = slotOf(second);
  if (second != lastSecond_) {
    lastSecond_ = second;
    // The range before its second: a reader that sees the new second sees
    // this range or a wider one of the same second.
    mins_[slot].store(value, kRelaxed);
    maxs_[slot].store(value, kRelaxed);
    lasts_[slot].store(value, kRelaxed);
    seconds_[slot].store(second, std::memory_order_release);
    return;
  }
  if (value < mins_[slot].load(kRelaxed)) mins_[slot].store(value, kRelaxed);
  if (value > maxs_[slot].load(kRelaxed)) maxs_[slot].store(value, kRelaxed);
  lasts_[slot].store(value, kRelaxed);
}

std::optional<float> Trend::latest() const {
  if (!hasLatest_.load(std::memory_order_acquire)) return std::nullopt;
  return latest_.load(kRelaxed);
}

History Trend::history(std::int64_t now) const {
  History out{};
  for (std::size_t i = 0; i < kTrendSeconds; ++i) {
    std::int64_t second = now - static_cast<std::int64_t>(kTrendSeconds - 1 - i);
    if (second < 0) continue;
    std::size_t slot = slotOf(second);
    if (seconds_[slot].load(std::memory_order_acquire) != second) continue;
    out[i] =
        Range{mins_[slot].load(kRelaxed), maxs_[slot].load(kRelaxed), lasts_[slot].load(kRelaxed)};
  }
  return out;
}

int add(Source source) {
  return registry().add(std::move(source));
}

void remove(int id) {
  registry().remove(id);
}

std::vector<DeviceStatus> devices(const WantHistory& want) {
  std::vector<DeviceStatus> out;
  const WantHistory all = [](const std::string&) { return true; };
  const WantHistory& asked = want ? want : all;
  registry().callAll(out, asked);
  return out;
}

}  // namespace sdk::status
