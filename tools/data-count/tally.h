#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace datacount {

// Wall-clock Unix milliseconds, the clock a data message's "time" uses.
std::int64_t nowMs();

// The "time" member at the end of a data message ({...,"time":N}), if any.
std::optional<std::int64_t> messageTime(std::string_view payload);

// What arrived during one phase of a run: counts per source (topic or
// routing key), the lag from each message's "time" to its arrival, and how
// often a source's "time" went backwards. Memory stays bounded by the number
// of sources, whatever the rate.
class Tally {
 public:
  void add(std::string_view source, std::string_view payload, std::int64_t arrivalMs);
  // The broker's own count of received messages, when it is watched.
  void setBrokerCount(std::uint64_t n, std::int64_t atMs);

  std::uint64_t messages() const { return messages_; }
  std::int64_t lastMs() const { return lastMs_; }
  std::optional<std::uint64_t> brokerCount() const { return brokerCount_; }
  std::int64_t brokerCountMs() const { return brokerCountMs_; }

  // {"type":"progress",...}: the totals so far, for a driving script.
  std::string progressJson(int phase) const;
  // {"type":"report",...}: everything, with lag percentiles and per source.
  std::string reportJson(int phase) const;
  // Starts a new phase; the broker count is kept, it is the broker's.
  void reset();

 private:
  // Lags in whole milliseconds; the last bucket holds everything longer.
  static constexpr std::size_t kBuckets = 120'001;
  struct PerSource {
    std::uint64_t messages = 0;
    std::int64_t lastTime = 0;
    bool timed = false;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::int64_t lagPercentile(double p) const;

  std::uint64_t messages_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t untimed_ = 0;    // no readable "time" member
  std::uint64_t backwards_ = 0;  // a source's "time" below its previous one
  std::uint64_t early_ = 0;      // arrived before its own "time" (clock skew)
  std::int64_t firstMs_ = 0;
  std::int64_t lastMs_ = 0;
  std::int64_t maxLagMs_ = 0;
  std::unique_ptr<std::array<std::uint64_t, kBuckets>> lags_ =
      std::make_unique<std::array<std::uint64_t, kBuckets>>();
  std::unordered_map<std::string, PerSource, Hash, std::equal_to<>> sources_;
  std::optional<std::uint64_t> brokerCount_;
  std::int64_t brokerCountMs_ = 0;
};

}  // namespace datacount
