#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// What the service port's status page shows of the devices: a process-wide
// list of sources, as the metrics have one. A driver registers a source
// that describes its devices when asked; the host adds its own identity,
// its broker state and the devices' recent platform log messages around
// them. Nothing is built until the page is read.
namespace sdk::status {

// Seconds of history a tag keeps: one sample a second for a minute.
inline constexpr std::size_t kTrendSeconds = 60;

// Whole seconds on the steady clock: the one time base of every trend.
std::int64_t steadySecond();

// The latest value of one tag and its first value in each of the last
// kTrendSeconds seconds. One thread stores (a device's sender, once per tag
// per batch); any thread may read. Relaxed atomics: a reader may see a
// slot of the second being written as it was, never a torn number.
class Trend {
 public:
  Trend();
  void store(float value, std::int64_t second);

  // The latest value, nothing before the first store.
  std::optional<float> latest() const;
  // The samples of the seconds now-kTrendSeconds+1 .. now, oldest first;
  // nothing for a second without one.
  std::array<std::optional<float>, kTrendSeconds> history(std::int64_t now) const;

 private:
  std::atomic<float> latest_{0};
  std::atomic<bool> hasLatest_{false};
  std::array<std::atomic<float>, kTrendSeconds> values_{};
  // The second each slot's value belongs to; -1 for none yet.
  std::array<std::atomic<std::int64_t>, kTrendSeconds> seconds_{};
  std::int64_t lastSecond_ = -1;  // the storing thread's own
};

struct TagStatus {
  std::string id;
  std::optional<float> latest;
  std::array<std::optional<float>, kTrendSeconds> history{};
};

// One device as a driver describes it.
struct DeviceStatus {
  std::string id;
  std::string uid;
  std::string state;  // "created", "starting", "reading", "ended"
  std::uint64_t datagrams = 0;
  std::uint64_t parseFailures = 0;
  std::optional<std::uint64_t> socketDrops;  // nothing where the system keeps no count
  std::uint64_t batchesDropped = 0;
  std::uint64_t pointsWritten = 0;
  std::uint64_t writeFailures = 0;
  std::vector<TagStatus> tags;
};

using Source = std::function<void(std::vector<DeviceStatus>& out)>;

// Returns an id for remove().
int add(Source source);
void remove(int id);

// The devices of all sources, in the order the sources were added.
std::vector<DeviceStatus> devices();

}  // namespace sdk::status
