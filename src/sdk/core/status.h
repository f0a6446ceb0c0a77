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

// The lowest, highest and last value stored in one second.
struct Range {
  float min = 0;
  float max = 0;
  float last = 0;
};
using History = std::array<std::optional<Range>, kTrendSeconds>;

// The latest value of one tag and the range of its values in each of the
// last kTrendSeconds seconds. One thread stores (a device's sender, once
// per tag per batch, so a second holds as many values as batches came);
// any thread may read. Relaxed atomics: a reader may see a second's range
// half widened, never a torn number. A NaN is the latest value but widens
// no range.
class Trend {
 public:
  Trend();
  void store(float value, std::int64_t second);

  // The latest value, nothing before the first store.
  std::optional<float> latest() const;
  // The ranges of the seconds now-kTrendSeconds+1 .. now, oldest first;
  // nothing for a second without a value.
  History history(std::int64_t now) const;

 private:
  std::atomic<float> latest_{0};
  std::atomic<bool> hasLatest_{false};
  std::array<std::atomic<float>, kTrendSeconds> mins_{};
  std::array<std::atomic<float>, kTrendSeconds> maxs_{};
  std::array<std::atomic<float>, kTrendSeconds> lasts_{};
  // The second each slot's range belongs to; -1 for none yet.
  std::array<std::atomic<std::int64_t>, kTrendSeconds> seconds_{};
  std::int64_t lastSecond_ = -1;  // the storing thread's own
};

struct TagStatus {
  std::string id;
  std::optional<float> latest;
  std::optional<History> history;  // only when asked for
};

// One device as a driver describes it.
struct DeviceStatus {
  std::string id;
  std::string uid;
  std::string state;  // "created", "starting", "reading", "silent", "ended"
  std::uint64_t datagrams = 0;
  std::uint64_t parseFailures = 0;
  std::optional<std::uint64_t> socketDrops;  // nothing where the system keeps no count
  std::uint64_t batchesDropped = 0;
  std::uint64_t pointsWritten = 0;
  std::uint64_t writeFailures = 0;
  std::vector<TagStatus> tags;
};

// Whether a device's tag histories are wanted, by device id. A page of
// hundreds of devices asks only for those it shows open: a history is
// sixty ranges a tag.
using WantHistory = std::function<bool(const std::string& deviceId)>;

using Source = std::function<void(std::vector<DeviceStatus>& out, const WantHistory& want)>;

// Returns an id for remove().
int add(Source source);
void remove(int id);

// The devices of all sources, in the order the sources were added; tag
// histories of the devices `want` names (all without it).
std::vector<DeviceStatus> devices(const WantHistory& want = nullptr);

}  // namespace sdk::status
